// Blob-proxy URLs and the forms in which a URL is shown in logs and error texts: shown_url (the
// download utilities, the plugin loader, the skill), masked_url (Redis addresses, model
// downloads) and masked_text (error texts that quote addresses).
//
// Note [secrets in addresses]: a parameter is a secret by its name as the receiving library reads
// it, which is after percent-decoding ("pass%77ord" is "password" to the Redis client), so names
// are decoded before they are compared, and compared loosely (any name with "pass", "token",
// "key", "sig", ... in it). Query parameters and path parameters (";token=..." after a path
// segment) are both masked; a parameter whose value is itself an address is shown masked the
// same way.
#pragma once
#include <Python.h>
#include <kit/py.hpp>

#include <kit/recursion.hpp>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace shownurl {
namespace py = kit::py;

inline constexpr const char* kMask = "****";

inline constexpr const char* kProxyPath = "/v1/proxy/blob";
inline constexpr const char* kNetworkModule = "tarvo_core.networking.wiretools";

inline bool contains(const std::string& s, const char* part) {
    return s.find(part) != std::string::npos;
}

/// A download address of the API service's blob proxy.
inline bool is_proxy(const std::string& url) {
    return contains(url, kProxyPath) && contains(url, "url=");
}

/// `s` with its %XX escapes decoded; `plus` reads '+' as a space (query names).
inline std::string percent_decoded(std::string_view s, bool plus) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            out += plus && s[i] == '+' ? ' ' : s[i];
        }
    }
    return out;
}

/// True when the parameter named `raw` (as written) holds a secret (Note [secrets in addresses]).
inline bool secret_name(std::string_view raw, bool plus) {
    std::string name;
    for (char c : percent_decoded(raw, plus))
        if (std::isalnum(static_cast<unsigned char>(c)))
            name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* word :
         {"pass", "pwd", "secret", "token", "key", "auth", "sig", "credential", "session"})
        if (name.find(word) != std::string::npos) return true;
    return false;
}

inline std::string masked_url(const std::string& url, int depth = 0);

/// Addresses nested in parameter values deeper than this are masked whole.
inline constexpr int kNestedAddresses = 4;

/// `part` (parameters split at any of `seps`) with the value of every secret parameter masked.
inline std::string masked_params(std::string_view part, const char* seps, bool plus, int depth) {
    std::string out;
    std::size_t at = 0;
    for (;;) {
        std::size_t end = part.find_first_of(seps, at);
        std::string_view piece = part.substr(at, end == std::string_view::npos ? end : end - at);
        std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos) {
            out += piece;
        } else if (secret_name(piece.substr(0, eq), plus)) {
            out.append(piece.substr(0, eq + 1)) += kMask;
        } else {
            std::string value = percent_decoded(piece.substr(eq + 1), plus);
            if (value.find("://") != std::string::npos)
                out.append(piece.substr(0, eq + 1)) +=
                    depth < kNestedAddresses ? masked_url(value, depth + 1) : kMask;
            else
                out += piece;
        }
        if (end == std::string_view::npos) return out;
        out += part[end];
        at = end + 1;
    }
}

/// The URL with its secrets replaced by "****": the user information before '@' whole ("user:password",
/// or a user name alone, as tokens are often passed), and the value of every secret query, fragment
/// or path parameter. Other text is unchanged.
inline std::string masked_url(const std::string& url, int depth) {
    std::string_view u = url;
    std::size_t scheme = u.find("://");
    std::size_t auth_from = scheme == std::string::npos ? 0 : scheme + 3;
    std::size_t auth_to = std::min(u.find_first_of("/?#", auth_from), u.size());
    std::string out(u.substr(0, auth_from));
    std::string_view auth = u.substr(auth_from, auth_to - auth_from);
    // User information is masked whole: a user name may be the secret (a token given as the
    // user, with or without a password).
    std::size_t at = auth.rfind('@');
    if (scheme != std::string::npos && at != std::string::npos && at > 0)
        out.append(kMask).append(auth.substr(at));
    else
        out += auth;
    std::size_t path_to = std::min(u.find_first_of("?#", auth_to), u.size());
    std::string_view path = u.substr(auth_to, path_to - auth_to);
    // Path parameters: after the first ';' of a segment, up to the next '/'.
    for (std::size_t seg = 0; seg <= path.size();) {
        std::size_t slash = std::min(path.find('/', seg), path.size());
        std::string_view segment = path.substr(seg, slash - seg);
        std::size_t semi = segment.find(';');
        if (semi == std::string_view::npos) {
            out += segment;
        } else {
            out.append(segment.substr(0, semi + 1));
            out += masked_params(segment.substr(semi + 1), ";", false, depth);
        }
        if (slash == path.size()) break;
        out += '/';
        seg = slash + 1;
    }
    if (path_to < u.size() && u[path_to] == '?') {
        std::size_t query_to = std::min(u.find('#', path_to), u.size());
        out += '?';
        out += masked_params(u.substr(path_to + 1, query_to - path_to - 1), "&;", true, depth);
        path_to = query_to;
    }
    // A fragment's parameters ("#access_token=...", as authorization replies carry them) are read
    // as the query's.
    if (path_to < u.size()) {
        out += '#';
        out += masked_params(u.substr(path_to + 1), "&;", true, depth);
    }
    return out;
}

/// `text` (an error message, a log line) with the secrets of every address in it masked as
/// masked_url masks them: a word holding "://" from its scheme on, a word starting with '/' (a
/// path with its query, as HTTP libraries quote the request target), and the parameters after
/// the '?' of any other word. Words end at white space, quotes and brackets.
inline std::string masked_text(const std::string& text) {
    auto ends_word = [](char c) {
        return std::isspace(static_cast<unsigned char>(c)) || c == '\'' || c == '"' ||
               c == '<' || c == '>' || c == '(' || c == ')' || c == '[' || c == ']' ||
               c == '{' || c == '}' || c == '`';
    };
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        if (ends_word(text[at])) {
            out += text[at++];
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && !ends_word(text[end])) ++end;
        std::string word = text.substr(at, end - at);
        std::size_t scheme = word.find("://");
        if (scheme != std::string::npos) {
            std::size_t from = scheme;
            while (from > 0 && (std::isalnum(static_cast<unsigned char>(word[from - 1])) ||
                                word[from - 1] == '+' || word[from - 1] == '-' ||
                                word[from - 1] == '.'))
                --from;
            // What precedes the scheme ("url=", "at:") is shown as its own parameters.
            std::string head = word.substr(0, from);
            out += head.find('=') != std::string::npos ? masked_params(head, "&;?", true, 0)
                                                       : head;
            out += masked_url(word.substr(from));
        } else if (word[0] == '/') {
            out += masked_url(word);
        } else if (std::size_t q = word.find('?'); q != std::string::npos) {
            out += word.substr(0, q + 1);
            out += masked_params(std::string_view(word).substr(q + 1), "&;", true, 0);
        } else {
            out += word;
        }
        at = end;
    }
    return out;
}

/// The URL without user information, query or fragment, its secret path parameters masked. A blob-proxy URL shows its inner URL
/// (as the network utilities unwrap it at call time), itself cut the same way.
inline std::string shown_url(py::handle url) {
    kit::RecursionGuard guard(" while redacting a nested address");
    try {
        std::string u = py::str(url);
        if (u.find_first_of("?#@;") == std::string::npos) return u;
        py::module_ parse = py::module_::import_("urllib.parse");
        py::object p = parse.attr("urlsplit")(url);
        std::string netloc = py::str(p.attr("netloc"));
        auto at = netloc.rfind('@');
        if (at != std::string::npos) netloc = netloc.substr(at + 1);
        std::string out = masked_url(py::str(parse.attr("urlunsplit")(
            py::make_tuple(p.attr("scheme"), py::str(netloc), p.attr("path"), "", ""))));
        if (is_proxy(u)) {
            py::object inner = py::module_::import_(kNetworkModule)
                                   .attr("unwrap_blob_url_from_proxy")(url);
            if (std::string(py::str(inner)) != u) out += "?url=" + shown_url(inner);
        }
        return out;
    } catch (py::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return "<unparsable URL>";
    }
}

}  // namespace shownurl
