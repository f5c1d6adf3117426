// Blob-proxy URLs and the forms in which a URL is shown in logs and error texts: shown_url (the
// download utilities, the plugin loader, the skill), masked_url (Redis addresses, model
// downloads, gRPC targets), masked_text (error texts that quote addresses), masked_secrets (a
// text that may quote pieces of a known address), mask_error_texts (an exception chain's
// texts, masked in place) and masked_error (what is raised for an error whose own text cannot be
// masked in place).
//
// Note [secrets in addresses]: a parameter is a secret by its name as the receiving library reads
// it, which is after percent-decoding ("pass%77ord" is "password" to the Redis client), so names
// are decoded before they are compared (until no escape is left: an address nested in another
// is often escaped twice), and compared loosely (any name with "pass", "token", "key", "sig",
// "cookie", ... in it; the short "pw", "pin", "otp", "code", "sid", "pat", ... as a word of the
// name). Query parameters and path parameters (";token=..." after a path segment) are both
// masked; a parameter whose value is itself an address (named or not: "?next=http://..." and
// "?http://...") is shown masked the same way, the parameters after it ("&token=...") being
// its carrier's, and so is an address nested in a path, with a scheme or as "user:secret@host".
// User information is masked with a scheme, scheme-relative ("//user:secret@host") or without
// ("user:secret@host"), and a password is found past a raw '/', '?' or '#' in it (and in a
// text, past a raw quote or bracket), and past a "://" ("u:pa://ss@host": a scheme's name
// holds no ':'). Addresses joined by commas
// ("redis://h1:1,redis://user:secret@h2:2") are masked one by one.
//
// What only looks like a secret is shown as written: an image's digest after an '@'
// ("nginx:1.25@sha256:<hex>", never a host and port), a clock time before one ("12:30@cafe"), a
// mail address after "mailto:", a name whose secret word is part of an ordinary word ("author",
// "keyword") and a number named as a quantity ("session_count=3"). Every scan reads its text
// once: a text is masked in time linear in its size, whatever it holds.
#pragma once
#include <Python.h>
#include <kit/py.hpp>

#include <kit/recursion.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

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

/// `s` decoded until no escape is left (at most kDecodings times): an address nested in a
/// parameter is often escaped once more than its carrier ("%253A" for ':').
inline constexpr int kDecodings = 4;
inline std::string fully_decoded(std::string_view s, bool plus) {
    std::string out = percent_decoded(s, plus);
    for (int n = 1; n < kDecodings; ++n) {
        std::string next = percent_decoded(out, false);
        if (next == out) break;
        out = std::move(next);
    }
    return out;
}

/// The words of the parameter name `raw` (as written, decoded first), in small letters: split at
/// any character that is no letter or digit, and where a capital follows a small letter
/// ("userPin" is "user", "pin").
inline std::vector<std::string> name_words(std::string_view raw, bool plus) {
    std::string decoded = fully_decoded(raw, plus);
    std::vector<std::string> words(1);
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(decoded[i]);
        bool capital = std::isupper(c) && i > 0 &&
                       std::islower(static_cast<unsigned char>(decoded[i - 1]));
        bool starts = !std::isalnum(c) || capital;
        if (starts && !words.back().empty()) words.emplace_back();
        if (std::isalnum(c)) words.back() += static_cast<char>(std::tolower(c));
    }
    if (words.back().empty()) words.pop_back();
    return words;
}

/// Whether `word` (a word of a name, in small letters) is an ordinary word that merely holds a
/// secret's word ("author", "keyword", "monkey", "passenger", "compass"), or its plural.
inline bool ordinary_word(std::string_view word) {
    static constexpr std::string_view kOrdinary[] = {
        "author",   "authority", "authorship", "keyword",  "keyboard",  "keynote",  "monkey",
        "donkey",   "turkey",    "hockey",     "jockey",   "whiskey",   "passenger", "passage",
        "passive",  "compass",   "bypass",     "encompass", "surpass",  "trespass", "design",
        "signal",   "assign",    "tokenizer"};
    if (word.size() > 1 && word.back() == 's' &&
        std::find(std::begin(kOrdinary), std::end(kOrdinary), word.substr(0, word.size() - 1)) !=
            std::end(kOrdinary))
        return true;
    return std::find(std::begin(kOrdinary), std::end(kOrdinary), word) != std::end(kOrdinary);
}

/// True when the parameter named `raw` (as written) holds a secret (Note [secrets in addresses]).
/// Long words count anywhere in the name ("apikey", "X-Amz-Signature"), except in a word of it
/// that is an ordinary word (ordinary_word: "author_id", "keywords"); the short ones ("pw",
/// "pin", "otp", "code", "sid", "pat", "cred", "creds", and "policy", a signed upload's form)
/// only as a word of their own ("user_pin", "otpCode", "gitlab_pat", not "shopping", "encoder",
/// "inside" or "path").
inline bool secret_name(std::string_view raw, bool plus) {
    std::string name;
    for (const std::string& word : name_words(raw, plus)) {
        for (const char* w : {"pw", "pin", "otp", "code", "sid", "pat", "cred", "creds", "policy"})
            if (word == w) return true;
        if (!ordinary_word(word)) name += word;
    }
    for (const char* part : {"pass", "pwd", "secret", "token", "key", "auth", "sig", "credential",
                             "session", "jwt", "bearer", "assertion", "hmac", "ticket", "cookie",
                             "saml", "csrf", "nonce", "private"})
        if (name.find(part) != std::string::npos) return true;
    return false;
}

/// Whether the parameter `raw`=`value` states a quantity: a number whose name ends with "count",
/// "total", "length", "size", "limit", "max", "min", "timeout" or "ttl" or starts with "max",
/// "min" or "num" ("session_count=3", "max_tokens=100"). Its value is shown whatever its name
/// holds.
inline bool quantity(std::string_view raw, std::string_view value, bool plus) {
    std::size_t dot = value.find('.');
    auto digits = [](std::string_view s) {
        return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c));
        });
    };
    if (!(dot == std::string_view::npos ? digits(value)
                                         : digits(value.substr(0, dot)) &&
                                               digits(value.substr(dot + 1))))
        return false;
    std::vector<std::string> words = name_words(raw, plus);
    if (words.size() < 2) return false;
    for (const char* w : {"count", "total", "length", "len", "size", "limit", "max", "min",
                          "timeout", "ttl"})
        if (words.back() == w) return true;
    for (const char* w : {"max", "min", "num"})
        if (words.front() == w) return true;
    return false;
}

/// Whether `s` is an image digest: "sha256:", "sha384:" or "sha512:" and at least 32
/// hexadecimal digits (what no host and port can be).
inline bool image_digest(std::string_view s) {
    std::size_t colon = s.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view algorithm = s.substr(0, colon), hex = s.substr(colon + 1);
    return (algorithm == "sha256" || algorithm == "sha384" || algorithm == "sha512") &&
           hex.size() >= 32 && std::all_of(hex.begin(), hex.end(), [](char c) {
               return std::isxdigit(static_cast<unsigned char>(c));
           });
}

/// Whether `s` is a clock time ("9:05", "12:30", "23:59:59").
inline bool clock_time(std::string_view s) {
    auto two = [&](std::size_t at, int most) {
        return at + 2 <= s.size() && std::isdigit(static_cast<unsigned char>(s[at])) &&
               std::isdigit(static_cast<unsigned char>(s[at + 1])) &&
               (s[at] - '0') * 10 + (s[at + 1] - '0') <= most;
    };
    std::size_t colon = s.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon > 2) return false;
    std::string_view hour = s.substr(0, colon);
    if (!std::all_of(hour.begin(), hour.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) ||
        std::stoi(std::string(hour)) > 23 || !two(colon + 1, 59))
        return false;
    if (s.size() == colon + 3) return true;
    return s.size() == colon + 6 && s[colon + 3] == ':' && two(colon + 4, 59);
}

/// Whether the last '@' of `s` (at `at`, an address without a scheme) joins ordinary words, not
/// user information and a host: an image's name and its digest ("nginx:1.25@sha256:<hex>",
/// "registry:5000/team/sim:2.1@sha256:<hex>"), or a clock time and a place ("12:30@cafe").
inline bool plain_at(std::string_view s, std::size_t at) {
    if (s.find('@', at + 1) != std::string_view::npos) return false;
    std::string_view host = s.substr(at + 1);
    return image_digest(host.substr(0, host.find_first_of("/?#"))) || clock_time(s.substr(0, at));
}

/// True when `s` holds user information with a password ("user:secret@"), with a scheme or
/// without: a ':' before its first '@'. A user name alone without a scheme ("me@host:/srv") is
/// not counted: mail addresses and scp-style targets look the same; nor are an image's digest
/// and a clock time (plain_at).
inline bool has_password(std::string_view s) {
    std::size_t at = s.find('@');
    return at != std::string_view::npos && s.substr(0, at).find(':') != std::string_view::npos &&
           !plain_at(s, at);
}

/// Whether `s` reads as user information and more, as masked_url reads it: a ':' before its
/// first '@' (an image's digest, a clock time and a password alike).
inline bool user_info_like(std::string_view s) {
    std::size_t at = s.find('@');
    return at != std::string_view::npos && s.substr(0, at).find(':') != std::string_view::npos;
}

/// Whether `s` begins with a host and its port ("h:1", "10.0.0.1:6379", "[::1]:80"), up to its
/// end or a '/', '?' or '#'.
inline bool host_port(std::string_view s) {
    s = s.substr(0, s.find_first_of("/?#"));
    std::size_t colon = s.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == s.size()) return false;
    std::string_view host = s.substr(0, colon), port = s.substr(colon + 1);
    auto host_char = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
    };
    return std::all_of(port.begin(), port.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) &&
           (host.front() == '[' ? host.back() == ']'
                                : std::all_of(host.begin(), host.end(), host_char));
}

inline std::string masked_url(const std::string& url, int depth = 0);
inline std::string masked_query(std::string_view q, int depth);
inline std::string masked_param_address(const std::string& rest, int depth);

/// Addresses nested in parameter values deeper than this are masked whole.
inline constexpr int kNestedAddresses = 4;

/// `part` (parameters split at any of `seps`) with the value of every secret parameter masked.
/// A value (or a parameter without a name) that holds escaped parameters of its own
/// ("next=%2Fm%3Ftoken%3D...", "token%3D...": a '=' escaped) is read decoded, and shown decoded
/// when one of them is masked.
inline std::string masked_params(std::string_view part, const char* seps, bool plus, int depth) {
    std::string out;
    std::size_t at = 0;
    for (;;) {
        std::size_t end = part.find_first_of(seps, at);
        std::string_view piece = part.substr(at, end == std::string_view::npos ? end : end - at);
        // "name=value", or a value without a name ("?http://host/x").
        std::size_t eq = piece.find('=');
        std::string_view name = eq == std::string_view::npos ? "" : piece.substr(0, eq + 1);
        std::string_view raw = piece.substr(name.size());
        if (!name.empty() && secret_name(piece.substr(0, eq), plus) &&
            !quantity(piece.substr(0, eq), raw, plus)) {
            out.append(name) += kMask;
        } else {
            std::string value = fully_decoded(raw, plus);
            std::string inner;
            if (value.find("://") != std::string::npos || has_password(value)) {
                out.append(name) += depth < kNestedAddresses ? masked_url(value, depth + 1) : kMask;
            } else if (value != raw && value.find('=') != std::string::npos &&
                       (inner = depth < kNestedAddresses
                                    ? masked_params(value, "&;?", false, depth + 1)
                                    : std::string(kMask)) != value) {
                out.append(name) += inner;
            } else {
                out += piece;
            }
        }
        if (end == std::string_view::npos) return out;
        out += part[end];
        at = end + 1;
    }
}

/// Whether `c` may stand in a scheme's name.
inline bool scheme_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

/// Where the address nested in `s` (a "scheme://" after the start) begins: its scheme's first
/// character; npos when there is none.
inline std::size_t nested_address(std::string_view s) {
    std::size_t scheme = s.find("://");
    if (scheme == std::string_view::npos) return scheme;
    std::size_t from = scheme;
    while (from > 0 && scheme_char(s[from - 1])) --from;
    return from;
}

/// Where the address nested in `u` begins when a path or a query precedes its "://"
/// ("/m.onnx?next=http://i/"): its scheme's first character; npos when there is none, or when
/// that "://" is `u`'s own.
inline std::size_t nested_after_path(std::string_view u) {
    std::size_t scheme = u.find("://");
    if (scheme == std::string_view::npos ||
        u.substr(0, scheme).find_first_of("/?#") == std::string_view::npos)
        return std::string_view::npos;
    return nested_address(u);
}

/// Where the authority of an address lies ([from, to)), and its user information ([from, at),
/// empty when none is masked); `scheme` whether it has "://".
struct Authority {
    std::size_t from = 0, to = 0, at = 0;
    bool scheme = false;
    bool has_user() const { return at > from; }
};

/// Whether `u` starts with "mailto:" (in any case): what follows is a mail address, not user
/// information with a password; the length of that scheme (0 when it is not there).
inline std::size_t mailbox_scheme(std::string_view u) {
    constexpr std::string_view kMailto = "mailto:";
    if (u.size() < kMailto.size()) return 0;
    for (std::size_t i = 0; i < kMailto.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(u[i])) != kMailto[i]) return 0;
    return kMailto.size();
}

/// The authority of `u` as masked_url reads it. A scheme-relative address ("//host/x") has one
/// as an address with a scheme has; a "://" after a path or a query ("/m.onnx?next=http://i/")
/// is no scheme of `u`, but the start of an address nested in it.
inline Authority authority_of(std::string_view u) {
    Authority a;
    std::size_t scheme = u.find("://");
    // A ':' before the "://" is no scheme's: "u:pa://ss@host" is user information whose
    // password holds "://" (as "http://u:pa://ss@host" is read).
    a.scheme = scheme != std::string_view::npos &&
               u.substr(0, scheme).find_first_of("/?#:") == std::string_view::npos;
    a.from = a.scheme ? scheme + 3 : 0;
    if (!a.scheme && u.starts_with("//") && !u.starts_with("///")) {
        a.scheme = true;
        a.from = 2;
    } else if (std::size_t mailbox = a.scheme ? 0 : mailbox_scheme(u); mailbox > 0) {
        a.from = mailbox;
    } else if (!a.scheme && !u.empty() && std::isalpha(static_cast<unsigned char>(u[0]))) {
        // A scheme mistyped with one slash ("http:/host") is read as a scheme.
        std::size_t colon = 0;
        while (colon < u.size() && scheme_char(u[colon])) ++colon;
        if (colon + 1 < u.size() && u[colon] == ':' && u[colon + 1] == '/') {
            a.from = colon + 1;
            while (a.from < u.size() && u[a.from] == '/') ++a.from;
        }
    }
    a.to = std::min(u.find_first_of("/?#", a.from), u.size());
    std::string_view auth = u.substr(a.from, a.to - a.from);
    std::size_t at = auth.rfind('@');
    if (at == std::string_view::npos && !auth.empty() && auth[0] != '[') {
        std::size_t colon = auth.rfind(':');
        std::string_view rest =
            colon == std::string_view::npos ? std::string_view() : auth.substr(colon + 1);
        bool port = std::all_of(rest.begin(), rest.end(),
                                [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
        std::string_view after = u.substr(a.to);
        std::size_t last = after.substr(0, after.find("://")).rfind('@');
        if (colon != std::string_view::npos && last != std::string_view::npos) {
            if (rest.empty() && after.starts_with("//")) {
                // A password holding "://" and no parameter ("u:pa://ss@host") cuts the
                // authority at its '/'; a scheme after a comma begins the next of addresses
                // joined by commas.
                std::size_t name = colon;
                while (name > 0 && scheme_char(auth[name - 1])) --name;
                port = (name > 0 && name < colon && auth[name - 1] == ',') ||
                       after.substr(2, last - 2).find_first_of("=&;?#") != std::string_view::npos;
            } else if (port && (after[0] == '?' || after[0] == '#')) {
                // A password whose first piece is a number ("u:12?secret@host") reads as a
                // port cut short by a query or fragment; one that holds an '@' and no parameter
                // is read as that password ("host:80?page=a@b" stays an address).
                port = after.substr(1, last - 1).find_first_of("=&;/") != std::string_view::npos;
            } else if (port) {
                // Cut by a '/' ("u:12/secret@host:1883"): read as a password when a host and
                // its port follow the '@' ("host:80/a@b" stays an address).
                port = after.substr(1, last - 1).find_first_of("=&;?#") != std::string_view::npos ||
                       !host_port(after.substr(last + 1));
            }
        }
        if (colon != std::string_view::npos && !port && last != std::string_view::npos) {
            a.to = std::min(u.find_first_of("/?#", a.to + last), u.size());
            auth = u.substr(a.from, a.to - a.from);
            at = auth.rfind('@');
        }
    }
    // An address nested in the authority ("h:1,redis://...", "u:p@h,mqtt://...") is no part
    // of it: the authority ends before that address's scheme.
    if (a.to > a.from && u.substr(a.to - 1, 3) == "://") {
        for (--a.to; a.to > a.from && scheme_char(u[a.to - 1]);) --a.to;
        auth = u.substr(a.from, a.to - a.from);
        at = auth.rfind('@');
    }
    if (at != std::string_view::npos && at > 0 &&
        (a.scheme ? true : auth.substr(0, at).find(':') != std::string_view::npos &&
                               !plain_at(auth, at)))
        a.at = a.from + at;
    else
        a.at = a.from;
    return a;
}

/// The URL with its secrets replaced by "****": the user information before '@' whole ("user:password",
/// or a user name alone, as tokens are often passed), and the value of every secret query, fragment
/// or path parameter. Other text is unchanged.
///
/// Without "://" the user information is masked when it holds a password ("user:secret@host",
/// "https:user:secret@host", "http:/user:secret@host"), a user name alone being shown. A
/// password written with a raw '/', '?' or '#' ("user:pa/ss@host") cuts the authority short
/// before its '@'; an authority "name:rest" whose rest is no port is read as such a password,
/// masked up to the last '@' (of the address, not of one nested in it). An address nested in
/// the path, as written or escaped, is masked as one.
inline std::string masked_url(const std::string& url, int depth) {
    std::string_view u = url;
    // An address nested after a path or a query ("/m.onnx?token=...&next=http://i/") is masked
    // as one, from its scheme on, and what precedes it as an address of its own; in a query or
    // fragment, the parameters after it are that query's (masked_param_address).
    if (std::size_t nested = nested_after_path(u); nested != std::string_view::npos) {
        if (depth >= kNestedAddresses) return kMask;
        std::string head = url.substr(0, nested), rest = url.substr(nested);
        return masked_url(head, depth + 1) +
               (head.find_first_of("?#") != std::string::npos
                    ? masked_param_address(rest, depth + 1)
                    : masked_url(rest, depth + 1));
    }
    // User information is masked whole: a user name may be the secret (a token given as the
    // user, with or without a password).
    Authority a = authority_of(u);
    // Addresses joined by commas ("h:1,redis://user:secret@h:2"): an authority without user
    // information that runs into another address ends at the comma.
    if (!a.has_user()) {
        for (std::size_t comma = u.find(',', a.from); comma < a.to;
             comma = u.find(',', comma + 1)) {
            std::size_t scheme = comma + 1;  // what follows starts with "scheme://"
            while (scheme < u.size() && scheme_char(u[scheme])) ++scheme;
            if (scheme > comma + 1 && u.substr(scheme, 3) == "://")
                return depth < kNestedAddresses ? masked_url(url.substr(0, comma), depth + 1) +
                                                      "," +
                                                      masked_url(url.substr(comma + 1), depth + 1)
                                                : kMask;
        }
    }
    std::size_t auth_to = a.to;
    std::string out(u.substr(0, a.from));
    std::string_view auth = u.substr(a.from, a.to - a.from);
    // Path parameters right after the port ("host:80;token=..."), with no '/' before them.
    std::size_t semi = auth.find(';');
    if (a.has_user())
        out.append(kMask).append(u.substr(a.at, a.to - a.at));
    else if (semi != std::string_view::npos)
        out.append(auth.substr(0, semi + 1)) +=
            masked_params(auth.substr(semi + 1), ";", false, depth);
    else
        out.append(auth);
    std::size_t path_to = std::min(u.find_first_of("?#", auth_to), u.size());
    std::string_view path = u.substr(auth_to, path_to - auth_to);
    // An address nested in the path ("/fetch/https://user:secret@host/m") is masked from its
    // scheme on, as one address (its query and fragment are this one's).
    std::size_t nested = nested_address(path);
    std::string_view tail;
    if (nested != std::string_view::npos) {
        tail = path.substr(nested);
        path = path.substr(0, nested);
    }
    // Path parameters: after the first ';' of a segment, up to the next '/'.
    for (std::size_t seg = 0; seg <= path.size();) {
        std::size_t slash = std::min(path.find('/', seg), path.size());
        std::string_view segment = path.substr(seg, slash - seg);
        std::size_t semi = segment.find(';');
        std::string decoded;
        if (segment.find('%') != std::string_view::npos) decoded = fully_decoded(segment, false);
        if (decoded.find("://") != std::string::npos) {
            // An address escaped into one segment is shown decoded and masked.
            out += depth < kNestedAddresses ? masked_url(decoded, depth + 1) : kMask;
        } else if (a.scheme && has_password(segment)) {
            // An address without a scheme in the path of one with ("/fetch/user:secret@host").
            out += depth < kNestedAddresses ? masked_url(std::string(segment), depth + 1) : kMask;
        } else if (semi == std::string_view::npos) {
            out += segment;
        } else {
            out.append(segment.substr(0, semi + 1));
            out += masked_params(segment.substr(semi + 1), ";", false, depth);
        }
        if (slash == path.size()) break;
        out += '/';
        seg = slash + 1;
    }
    if (!tail.empty())
        out += depth < kNestedAddresses ? masked_url(std::string(tail), depth + 1) : kMask;
    if (path_to < u.size()) out += masked_query(u.substr(path_to), depth);
    return out;
}

/// `q` (an address's query and fragment, from its '?' or '#' on, or parameters and a fragment
/// after no separator) with the values of its secret parameters masked. Parameters after a
/// second '?' are read as the query's; a fragment's parameters ("#access_token=...", as
/// authorization replies carry them) too.
inline std::string masked_query(std::string_view q, int depth) {
    std::string out;
    std::size_t from = 0;
    if (q.empty() || q[0] != '#') {
        std::size_t query_to = std::min(q.find('#'), q.size());
        from = !q.empty() && q[0] == '?';
        out.append(q.substr(0, from)) +=
            masked_params(q.substr(from, query_to - from), "&;?", true, depth);
        from = query_to;
    }
    if (from < q.size()) {
        out += '#';
        out += masked_params(q.substr(from + 1), "&;?", true, depth);
    }
    return out;
}

/// `rest` (an address from its scheme on, nested in a query or a fragment: a parameter's value,
/// "?next=http://i/&token=...") masked as an address up to the first '&' of its path, and what
/// follows that '&' as the carrier's later parameters. A '&' in the nested address's own query
/// or fragment is masked as its parameters are.
inline std::string masked_param_address(const std::string& rest, int depth) {
    if (depth >= kNestedAddresses) return kMask;
    std::size_t path = authority_of(rest).to, amp = rest.find('&', path);
    if (amp == std::string::npos || rest.find_first_of("?#", path) < amp)
        return masked_url(rest, depth);
    return masked_url(rest.substr(0, amp), depth) + '&' +
           masked_query(std::string_view(rest).substr(amp + 1), depth);
}

/// Whether `c` ends a word of masked_text.
inline bool ends_word(char c) {
    // White space (as std::isspace reads it in the "C" locale), quotes and brackets.
    static constexpr auto kEnds = [] {
        std::array<bool, 256> ends{};
        for (unsigned char e : std::string_view(" \t\n\v\f\r'\"<>()[]{}`")) ends[e] = true;
        return ends;
    }();
    return kEnds[static_cast<unsigned char>(c)];
}

/// One word of masked_text (or the text of a quoted span) with its addresses masked.
inline std::string masked_word(const std::string& word) {
    std::size_t from = nested_address(word);
    // After a ':' ("at:http://h/x", "u:pa://ss@host") the word is read as one address, as
    // masked_url reads a password that holds "://".
    if (from != std::string::npos && from > 0 && word[from - 1] == ':') return masked_url(word);
    if (from != std::string::npos) {
        // What precedes the scheme is masked as an address when it has user information, a
        // query or a fragment ("u:secret@h/fetch/", "/login?next="), and as parameters when it
        // has a '=' ("url=", "a=1&url="); in a query, a fragment or a parameter, the nested
        // address ends at a '&' of its path (masked_param_address).
        std::string head = word.substr(0, from), rest = word.substr(from);
        bool address = head.find_first_of("?#@") != std::string::npos;
        bool param = head.find_first_of("?#=") != std::string::npos;
        return (address ? masked_url(head) : param ? masked_params(head, "&;?", true, 0) : head) +
               (param ? masked_param_address(rest, 0) : masked_url(rest));
    }
    if (word[0] == '/' || user_info_like(word)) return masked_url(word);
    // A query, or path parameters ("127.0.0.1:80;token=...", as a parser quotes a port).
    if (std::size_t q = word.find_first_of("?;"); q != std::string::npos)
        return word.substr(0, q + 1) +
               masked_params(std::string_view(word).substr(q + 1), "&;?", true, 0);
    return word;
}

/// The stretch of a text up to its next white space (`line`: up to its next space, tabs and line
/// breaks inside), the last '@' in it (npos when none), where the word after that '@' ends and
/// whether that word starts with a host and its port; found once for all the words in it (a
/// long stretch of short words is read once).
struct Stretch {
    std::size_t end = 0, last_at = std::string::npos, to = 0;
    std::size_t cut = std::string::npos;  // the last '/', '?' or '#' before last_at
    bool host = false;

    void read(const std::string& text, std::size_t from, bool line) {
        last_at = cut = std::string::npos;
        std::size_t seen = std::string::npos;
        for (end = from; end < text.size() && (line ? text[end] != ' '
                                                     : !std::isspace(static_cast<unsigned char>(
                                                           text[end])));
             ++end) {
            if (text[end] == '/' || text[end] == '?' || text[end] == '#') seen = end;
            if (text[end] == '@') {
                last_at = end;
                cut = seen;
            }
        }
        if (last_at == std::string::npos) return;
        for (to = last_at + 1; to < text.size() && !ends_word(text[to]);) ++to;
        host = host_port(std::string_view(text).substr(last_at + 1, to - last_at - 1));
    }
};

/// Where the word of `text` at [from, end) ends: at `end`, or, when the word opens user
/// information cut short by a raw quote or bracket ("http://user:pa'ss@host", "user:pa(ss@host"),
/// at the end of the word after the last '@' before white space (`stretch`). Cut short by a tab
/// or a line break, only the password of an address with a scheme ("http://u:pa\tss@host") is
/// read on to the last '@' before a space (`line`), when no '/', '?' or '#' comes before that
/// '@', and a password that reads as a port only when a host and its port follow it (not
/// "http://h:80\nme@host").
inline std::size_t word_end_past_password(const std::string& text, std::size_t from,
                                          std::size_t end, Stretch& stretch, Stretch& line) {
    if (end >= text.size() || text[end] == ' ') return end;
    bool space = std::isspace(static_cast<unsigned char>(text[end]));
    std::string_view word(text.data() + from, end - from);
    std::size_t scheme = word.find("://");
    std::string_view auth = scheme == std::string_view::npos ? word : word.substr(scheme + 3);
    if (auth.find_first_of("@/?#") != std::string_view::npos ||
        (scheme == std::string_view::npos && auth.find(':') == std::string_view::npos))
        return end;
    std::size_t colon = auth.rfind(':');
    if (space && (scheme == std::string_view::npos || colon == std::string_view::npos))
        return end;
    Stretch& s = space ? line : stretch;
    if (end >= s.end) s.read(text, end, space);
    if (s.last_at == std::string::npos || s.last_at < end) return end;
    if (space) {
        // The password runs on to the '@' with no '/', '?' or '#' before it.
        if (s.cut != std::string::npos && s.cut >= end) return end;
        std::string_view rest = auth.substr(colon + 1);
        bool port = !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c));
        });
        if (port && !s.host) return end;
    }
    return s.to;
}

/// Where the word of masked_text that starts at `from` ends: at white space, a quote or a
/// bracket, but past the brackets of a parameter's name ("?token[]=", "user[password]=").
inline std::size_t word_end(const std::string& text, std::size_t from) {
    std::size_t end = from;
    for (;;) {
        while (end < text.size() && !ends_word(text[end])) ++end;
        if (end == from || end >= text.size() || text[end] != '[') return end;
        std::size_t next = end;
        while (next < text.size() && text[next] == '[') {
            std::size_t close = next + 1;
            while (close < text.size() && (std::isalnum(static_cast<unsigned char>(text[close])) ||
                                           std::strchr("_-.%", text[close])))
                ++close;
            if (close >= text.size() || text[close] != ']') return end;
            next = close + 1;
        }
        if (next >= text.size() || text[next] != '=') return end;
        end = next;
    }
}

/// `text` (an error message, a log line) with the secrets of every address in it masked as
/// masked_url masks them: a word holding "://" from its scheme on, a word starting with '/' (a
/// path with its query, as HTTP libraries quote the request target) or holding a password
/// ("user:secret@host"), and the parameters after the first '?' or ';' of any other word. Words
/// end at white space, quotes and brackets (but not inside user information:
/// word_end_past_password, nor at the brackets of a parameter's name: word_end); a quoted span
/// that starts a word and holds white space or control characters is read as one word (a
/// library quoting an address whose token holds a space).
inline std::string masked_text(const std::string& text) {
    std::string out;
    std::size_t at = 0;
    Stretch stretch, line;
    while (at < text.size()) {
        char c = text[at];
        bool starts = at == 0 || ends_word(text[at - 1]) || text[at - 1] == '=';
        if ((c == '\'' || c == '"') && starts) {
            std::size_t close = text.find(c, at + 1);
            if (close != std::string::npos && close > at + 1) {
                std::string span = text.substr(at + 1, close - at - 1);
                bool spaced = std::any_of(span.begin(), span.end(), [](char s) {
                    return std::isspace(static_cast<unsigned char>(s)) ||
                           std::iscntrl(static_cast<unsigned char>(s));
                });
                if (spaced && !ends_word(span[0])) {
                    out += c;
                    out += masked_word(span);
                    out += c;
                    at = close + 1;
                    continue;
                }
            }
        }
        if (ends_word(c)) {
            out += text[at++];
            continue;
        }
        std::size_t end = word_end_past_password(text, at, word_end(text, at), stretch, line);
        // A sentence's stop after an address is the sentence's, not the address's.
        std::size_t word_end = end;
        while (word_end > at + 1 && std::strchr(".,;:!", text[word_end - 1])) --word_end;
        // A word without ':', '/', '?' or ';' quotes no address (the words of most texts).
        if (std::none_of(text.begin() + static_cast<std::ptrdiff_t>(at),
                         text.begin() + static_cast<std::ptrdiff_t>(word_end),
                         [](char w) { return w == ':' || w == '/' || w == '?' || w == ';'; })) {
            out.append(text, at, end - at);
            at = end;
            continue;
        }
        out += masked_word(text.substr(at, word_end - at));
        out.append(text, word_end, end - word_end);
        at = end;
    }
    return out;
}

/// The parts of `url`'s user information that a library may quote alone: its password (the
/// user name when there is none), the same without its tabs and line breaks (which URL parsers
/// drop) and, for a password with a raw '/', '?', '#', ':' or white space, the pieces between
/// them (a parser that cuts the authority there quotes the first as a port). Pieces shorter than
/// three characters are left out: they would mask ordinary text.
inline std::vector<std::string> secrets_of(const std::string& url) {
    std::vector<std::string> out;
    if (std::size_t nested = nested_after_path(url); nested != std::string::npos) {
        // The user information before the nested address, and the nested address's.
        out = secrets_of(url.substr(0, nested));
        for (std::string& piece : secrets_of(url.substr(nested)))
            if (std::find(out.begin(), out.end(), piece) == out.end())
                out.push_back(std::move(piece));
        return out;
    }
    Authority a = authority_of(url);
    if (!a.has_user()) return out;
    std::string info = url.substr(a.from, a.at - a.from);
    std::size_t colon = info.find(':');
    std::string secret = colon == std::string::npos ? info : info.substr(colon + 1);
    auto keep = [&](std::string piece) {
        if (piece.size() >= 3 && std::find(out.begin(), out.end(), piece) == out.end())
            out.push_back(std::move(piece));
    };
    keep(secret);
    std::string joined;
    std::copy_if(secret.begin(), secret.end(), std::back_inserter(joined),
                 [](char c) { return c != '\t' && c != '\n' && c != '\r'; });
    keep(joined);
    for (std::size_t at = 0; at <= secret.size();) {
        std::size_t end = std::min(secret.find_first_of("/?#@: \t\n\r\v\f", at), secret.size());
        keep(secret.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

/// Follows one piece through a text, a character at a time: how much of the piece the text
/// read so far ends with (its longest such prefix), so that no character is read twice.
class PieceReader {
public:
    explicit PieceReader(std::string_view piece) : piece_(piece), border_(piece.size(), 0) {
        for (std::size_t i = 1, k = 0; i < piece.size(); ++i) {
            while (k > 0 && piece[i] != piece[k]) k = border_[k - 1];
            if (piece[i] == piece[k]) ++k;
            border_[i] = k;
        }
    }
    std::size_t size() const { return piece_.size(); }
    char first() const { return piece_[0]; }
    bool idle() const { return held_ == 0; }
    /// Reads `c`; true when a copy of the piece ends with it.
    bool read(char c) {
        while (held_ > 0 && piece_[held_] != c) held_ = border_[held_ - 1];
        if (piece_[held_] == c) ++held_;
        if (held_ < piece_.size()) return false;
        held_ = border_[held_ - 1];
        return true;
    }

private:
    std::string_view piece_;
    std::vector<std::size_t> border_;  // for each prefix: its longest proper prefix that ends it
    std::size_t held_ = 0;
};

/// `text` with every copy of each of `pieces` replaced by `with`, in one reading
/// of the text (its size times the number of pieces): copies that overlap, or one within
/// another, are one replacement; copies side by side are one each.
inline std::string replaced_all(std::string_view text, const std::vector<std::string>& pieces,
                                std::string_view with) {
    std::vector<PieceReader> readers;
    std::size_t longest = 0;
    for (const std::string& piece : pieces) {
        if (piece.empty()) continue;
        readers.emplace_back(piece);
        longest = std::max(longest, piece.size());
    }
    if (readers.empty()) return std::string(text);
    struct Span {
        std::size_t from, to;
    };
    std::vector<Span> open;  // spans to replace that a later copy may still reach, in order
    std::string out;
    out.reserve(text.size());
    std::size_t shown = 0;  // text[0, shown) is in `out`
    auto close = [&](const Span& span) {
        out.append(text.substr(shown, span.from - shown)).append(with);
        shown = span.to;
    };
    std::size_t first_open = 0;
    bool starts[256] = {};  // the first characters of the pieces
    for (const PieceReader& r : readers) starts[static_cast<unsigned char>(r.first())] = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // While no copy is under way, on to the next character that starts one.
        if (std::all_of(readers.begin(), readers.end(),
                        [](const PieceReader& r) { return r.idle(); }))
            while (i < text.size() && !starts[static_cast<unsigned char>(text[i])]) ++i;
        if (i == text.size()) break;
        for (PieceReader& r : readers) {
            if (!r.read(text[i])) continue;
            Span span{i + 1 - r.size(), i + 1};
            while (open.size() > first_open && open.back().to > span.from) {
                span.from = std::min(span.from, open.back().from);
                open.pop_back();
            }
            open.push_back(span);
        }
        // A copy that ends later starts at i + 2 - longest or after.
        while (first_open < open.size() && open[first_open].to + longest <= i + 2)
            close(open[first_open++]);
        if (first_open == open.size()) {
            open.clear();
            first_open = 0;
        }
    }
    for (; first_open < open.size(); ++first_open) close(open[first_open]);
    out.append(text.substr(shown));
    return out;
}

/// `text` masked as masked_text masks it, and every piece of `url`'s user information
/// (secrets_of) replaced by "****" wherever it stands, in one reading (replaced_all).
inline std::string masked_secrets(const std::string& text, const std::string& url) {
    std::string out = masked_text(text);
    std::vector<std::string> pieces = secrets_of(url);
    return pieces.empty() ? out : replaced_all(out, pieces, kMask);
}

/// The errors of a chain whose texts mask_error_texts masks: the error and those it was
/// raised from or while handling.
inline constexpr int kChainLinks = 8;

/// The text of `v` (str() of it) into `out`; false, with no error set, when it has none.
inline bool text_of(PyObject* v, std::string& out) {
    PyObject* text = PyObject_Str(v);
    Py_ssize_t size = 0;
    const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text, &size) : nullptr;
    if (utf8) out.assign(utf8, static_cast<std::size_t>(size));
    Py_XDECREF(text);
    if (!utf8) PyErr_Clear();
    return utf8 != nullptr;
}

/// `v` masked as masked_secrets masks a message (with `url` empty: masked_text) when it is a
/// str; a new reference (NULL, with no error set, when it cannot be made). A text equal to
/// `was` is shown as `was_shown` (its masked form, found once).
inline PyObject* masked_value(PyObject* v, const std::string& url, const std::string& was = {},
                              const std::string& was_shown = {}) {
    std::string text;
    if (!PyUnicode_Check(v) || !text_of(v, text)) return Py_NewRef(v);
    std::string shown = !was.empty() && text == was ? was_shown : masked_secrets(text, url);
    if (shown == text) return Py_NewRef(v);
    PyObject* out =
        PyUnicode_FromStringAndSize(shown.data(), static_cast<Py_ssize_t>(shown.size()));
    if (!out) PyErr_Clear();
    return out;
}

/// Sets `error`.`name` to `v` (stolen); a failure is dropped.
inline void set_field(PyObject* error, const char* name, PyObject* v) {
    if (!v || PyObject_SetAttrString(error, name, v) < 0) PyErr_Clear();
    Py_XDECREF(v);
}

/// Masks the text of the one exception `error` in place (see mask_error_texts).
inline void mask_text_in_place(PyObject* error, const std::string& url) {
    std::string was;
    if (!text_of(error, was)) return;
    std::string shown = masked_secrets(was, url);
    if (shown == was) return;
    PyObject* args = PyObject_GetAttrString(error, "args");
    if (args && PyTuple_Check(args)) {
        Py_ssize_t count = PyTuple_GET_SIZE(args);
        PyObject* masked = PyTuple_New(count);
        for (Py_ssize_t i = 0; masked && i < count; ++i) {
            PyObject* v = masked_value(PyTuple_GET_ITEM(args, i), url, was, shown);
            if (!v) {
                Py_CLEAR(masked);
                break;
            }
            PyTuple_SET_ITEM(masked, i, v);
        }
        if (!masked) PyErr_Clear();
        set_field(error, "args", masked);
    }
    Py_XDECREF(args);
    PyErr_Clear();
    int os_error = PyObject_IsInstance(error, PyExc_OSError);
    if (os_error < 0) PyErr_Clear();
    for (const char* field : {"strerror", "filename", "filename2"}) {
        if (os_error != 1) break;
        PyObject* v = PyObject_GetAttrString(error, field);
        if (!v) {
            PyErr_Clear();
            continue;
        }
        PyObject* m = masked_value(v, url);  // an unset field stays unset
        if (m == v)
            Py_DECREF(m);
        else
            set_field(error, field, m);
        Py_DECREF(v);
    }
    // A masked text is masked again unchanged: only a text of the error's own is read again.
    std::string now;
    if (text_of(error, now) && now != shown && masked_secrets(now, url) != now) {
        PyObject* one =
            PyUnicode_FromStringAndSize(shown.data(), static_cast<Py_ssize_t>(shown.size()));
        set_field(error, "args", one ? PyTuple_Pack(1, one) : nullptr);
        Py_XDECREF(one);
    }
}

/// Whether errors of `type` are shown from their arguments alone: its str and repr are
/// BaseException's (or its str OSError's, which shows the fields mask_text_in_place masks).
inline bool shown_from_args(PyTypeObject* type) {
    auto* base = reinterpret_cast<PyTypeObject*>(PyExc_BaseException);
    auto* os = reinterpret_cast<PyTypeObject*>(PyExc_OSError);
    return (type->tp_str == base->tp_str || type->tp_str == os->tp_str) &&
           type->tp_repr == base->tp_repr;
}

/// Whether the str of `error`, or its repr when its type builds one of its own, shows a secret.
inline bool shows_secret(PyObject* error, const std::string& url) {
    std::string text;
    if (text_of(error, text) && masked_secrets(text, url) != text) return true;
    if (Py_TYPE(error)->tp_repr == reinterpret_cast<PyTypeObject*>(PyExc_BaseException)->tp_repr)
        return false;
    PyObject* repr = PyObject_Repr(error);
    bool shown = repr && text_of(repr, text) && masked_secrets(text, url) != text;
    Py_XDECREF(repr);
    PyErr_Clear();
    return shown;
}

/// The aiohttp response error class (ClientResponseError, whose family builds its texts from
/// its request and the responses before it, headers included), a new reference; NULL, with no
/// error set, when aiohttp is not loaded.
inline PyObject* response_error_class() {
    PyObject* name = PyUnicode_FromString("aiohttp.client_exceptions");
    PyObject* module = name ? PyImport_GetModule(name) : nullptr;
    Py_XDECREF(name);
    PyObject* cls = module ? PyObject_GetAttrString(module, "ClientResponseError") : nullptr;
    Py_XDECREF(module);
    if (!cls) PyErr_Clear();
    return cls;
}

/// Whether `error` is an aiohttp response error: its text and repr show its request's address
/// and headers, and those of the responses before it, whatever its arguments hold.
inline bool is_response_error(PyObject* error) {
    PyObject* cls = response_error_class();
    int is = cls ? PyObject_IsInstance(error, cls) : 0;
    Py_XDECREF(cls);
    if (is < 0) PyErr_Clear();
    return is == 1;
}

/// The aiohttp response error `error` rebuilt, of its own type: its request's addresses masked,
/// its message masked, without the request's headers, the responses before it or the response's
/// headers. A new reference; NULL, with no error set, when it cannot be built.
inline PyObject* response_error_copy(PyObject* error, const std::string& url) {
    try {
        py::handle e(error);
        py::object info = e.attr("request_info");
        auto shown = [](py::handle address) {
            py::object cls = py::type_of(address);
            return cls(py::str(masked_url(py::str(address))), py::arg("encoded") = true);
        };
        py::object empty = py::module_::import_("multidict").attr("CIMultiDict")();
        py::object no_headers = py::type_of(info.attr("headers"))(empty);
        py::object request = py::type_of(info)(shown(info.attr("url")), info.attr("method"),
                                               no_headers, shown(info.attr("real_url")));
        py::object copy = py::type_of(e)(
            request, py::tuple(), py::arg("status") = e.attr("status"),
            py::arg("message") = py::str(masked_secrets(py::str(e.attr("message")), url)),
            py::arg("headers") = py::none());
        if (!PyExceptionInstance_Check(copy.ptr())) return nullptr;
        return copy.release().ptr();
    } catch (py::python_error&) {
        return nullptr;
    }
}

/// `error` built anew of its own type from its (masked) arguments, when that shows no secret;
/// a new reference, or NULL with no error set.
inline PyObject* same_type_copy(PyObject* error, const std::string& url) {
    PyObject* args = PyObject_GetAttrString(error, "args");
    PyObject* copy = args && PyTuple_Check(args)
                         ? PyObject_Call(reinterpret_cast<PyObject*>(Py_TYPE(error)), args, nullptr)
                         : nullptr;
    Py_XDECREF(args);
    if (copy && (!PyExceptionInstance_Check(copy) || shows_secret(copy, url))) Py_CLEAR(copy);
    if (!copy) PyErr_Clear();
    return copy;
}

/// An error of the nearest class of `error`'s type (itself first) that is shown from its
/// arguments and takes one, with `error`'s text masked as that argument. A new reference; NULL,
/// with an error set, only when not even an Exception can be made.
inline PyObject* plain_copy(PyObject* error, const std::string& url) {
    std::string text;
    if (!text_of(error, text)) text = Py_TYPE(error)->tp_name;
    std::string shown = masked_secrets(text, url);
    PyObject* arg =
        PyUnicode_FromStringAndSize(shown.data(), static_cast<Py_ssize_t>(shown.size()));
    if (!arg) return nullptr;
    PyObject* mro = Py_TYPE(error)->tp_mro;
    PyObject* copy = nullptr;
    for (Py_ssize_t i = 0; !copy && mro && PyTuple_Check(mro) && i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* cls = PyTuple_GET_ITEM(mro, i);
        if (!PyExceptionClass_Check(cls) ||
            !shown_from_args(reinterpret_cast<PyTypeObject*>(cls)))
            continue;
        copy = PyObject_CallOneArg(cls, arg);
        if (copy && (!PyExceptionInstance_Check(copy) || shows_secret(copy, url))) Py_CLEAR(copy);
        if (!copy) PyErr_Clear();
    }
    if (!copy) copy = PyObject_CallOneArg(PyExc_Exception, arg);
    Py_DECREF(arg);
    return copy;
}

/// Whether `error`'s text cannot be masked in place (after mask_text_in_place): an aiohttp
/// response error, or one whose own str or repr still shows a secret.
inline bool needs_copy(PyObject* error, const std::string& url) {
    return is_response_error(error) || shows_secret(error, url);
}

/// The error that stands for `error`, whose text cannot be masked in place: of its type family,
/// its text masked, not chained to anything (`error` is kept out of the chain). A new
/// reference; NULL, with an error set, only when not even an Exception can be made.
inline PyObject* masked_copy(PyObject* error, const std::string& url) {
    PyObject* copy = is_response_error(error) ? response_error_copy(error, url) : nullptr;
    if (!copy) copy = same_type_copy(error, url);
    if (!copy) copy = plain_copy(error, url);
    if (copy && PyObject_SetAttrString(copy, "__suppress_context__", Py_True) < 0) PyErr_Clear();
    return copy;
}

/// Masks, in place, the text of the exception `error` and of the exceptions it was raised from
/// or while handling (at most kChainLinks), as masked_text masks a message: a cause chained to
/// an error whose message is masked shows its text masked too (a library's message quoting the
/// address it refused); with `url`, the pieces of its user information too (masked_secrets).
/// Each text argument is masked (an OSError's error text and file names
/// too); an exception whose text still quotes a secret then (its own __str__) gets the masked
/// text as its one argument. A chained exception whose text cannot be masked so (masked_copy)
/// is replaced in the chain by its masked copy, which ends the chain. `error` itself stays;
/// masked_error gives what stands for it.
inline void mask_error_texts(PyObject* error, const std::string& url = {}) {
    PyObject* seen[kChainLinks] = {};
    PyObject* parent = nullptr;
    bool by_cause = false;
    for (int n = 0; error && n < kChainLinks; ++n) {
        for (int k = 0; k < n; ++k)
            if (seen[k] == error) return;
        seen[n] = error;
        mask_text_in_place(error, url);
        if (parent && needs_copy(error, url)) {
            PyObject* copy = masked_copy(error, url);  // stolen below; NULL drops the link
            if (!copy) PyErr_Clear();
            if (by_cause)
                PyException_SetCause(parent, copy);
            else
                PyException_SetContext(parent, copy);
            return;
        }
        PyObject* next = PyException_GetCause(error);  // new reference or NULL
        by_cause = next != nullptr;
        if (!next) next = PyException_GetContext(error);
        Py_XDECREF(next);  // the chain holds it while `error` lives
        parent = error;
        error = next;
    }
}

/// What is raised in place of `error`: `error` itself with its chain's texts masked
/// (mask_error_texts), or, when its own text cannot be masked in place, its masked copy
/// (masked_copy). A new reference; NULL, with an error set, only when no copy can be made.
inline PyObject* masked_error(PyObject* error, const std::string& url = {}) {
    mask_error_texts(error, url);
    return needs_copy(error, url) ? masked_copy(error, url) : Py_NewRef(error);
}

/// The URL without user information, query or fragment, its secret path parameters masked. A
/// blob-proxy URL shows its inner URL (as the network utilities unwrap it at call time), itself
/// cut the same way. The URL is cut as masked_url reads it: a password with a raw '?' or '#'
/// ends the parser's authority early, but none of it is shown.
inline std::string shown_url(py::handle url) {
    kit::RecursionGuard guard(" while redacting a nested address");
    try {
        std::string u = py::str(url);
        if (u.find_first_of("?#@;") == std::string::npos) return u;
        py::module_ parse = py::module_::import_("urllib.parse");
        py::object p = parse.attr("urlsplit")(py::str(masked_url(u)));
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
