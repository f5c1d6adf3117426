"""The one masking of secrets in addresses that every log line and error text quoting an address
goes through (the modules' shared header, bound by a test fixture)."""
import pytest

from _shownurl_fixture import masked_text, masked_url

SECRETS = ("S3CRET", "T0KEN", "K3Y", "FR4G")


@pytest.mark.parametrize("url, shown", [
    # User information whole, whatever the scheme or its case: a user name may be the token.
    ("https://T0KEN:x-oauth-basic@host/r.git", "https://****@host/r.git"),
    ("HTTPS://user:S3CRET@host/m.onnx", "HTTPS://****@host/m.onnx"),
    ("ftp://user:S3CRET@host/m.onnx", "ftp://****@host/m.onnx"),
    ("redis://u:S3CRET@h:1/0?username=u", "redis://****@h:1/0?username=u"),
    ("http://:S3CRET@host/", "http://****@host/"),
    ("http://a@b:S3CRET@host/", "http://****@host/"),
    # A user name alone is the token of many services: masked whole.
    ("http://T0KEN@host/m.onnx", "http://****@host/m.onnx"),
    ("HtTp://T0KEN@h:1/p;session=S3CRET/m", "HtTp://****@h:1/p;session=****/m"),
    ("http://@host/", "http://@host/"),
    # Query parameters by their decoded names.
    ("s3://bucket/m.onnx?aws_secret_access_key=K3Y", "s3://bucket/m.onnx?aws_secret_access_key=****"),
    ("s3://b/m?X-Amz-Credential=K3Y&X-Amz-Signature=S3CRET&v=1",
     "s3://b/m?X-Amz-Credential=****&X-Amz-Signature=****&v=1"),
    # Fragment parameters follow the query's rules; other fragments stay.
    ("https://host/cb#access_token=FR4G&state=s", "https://host/cb#access_token=****&state=s"),
    ("https://host/cb?v=1#id%5Ftoken=FR4G;x=2", "https://host/cb?v=1#id%5Ftoken=****;x=2"),
    ("https://host/doc#section-2", "https://host/doc#section-2"),
    ("redis://h:1/0?pass+word=S3CRET#frag", "redis://h:1/0?pass+word=****#frag"),
    ("https://host/x#a?token=FR4G", "https://host/x#a?token=****"),
    # An address inside a parameter is masked the same way, a lone user too.
    ("https://h/p?next=http%3A%2F%2FT0KEN%40o%2Fq", "https://h/p?next=http://****@o/q"),
    # What has no scheme keeps its '@' and ':' (a local path, an scp-style target).
    ("/models/user:x@host/m.onnx", "/models/user:x@host/m.onnx"),
    ("me@host:/srv/m.onnx", "me@host:/srv/m.onnx"),
    ("/models/m.onnx?token=T0KEN", "/models/m.onnx?token=****"),
])
def test_masked_url(url, shown):
    assert masked_url(url) == shown


@pytest.mark.parametrize("url, shown", [
    # A password without a scheme, or with a mistyped one; a user name alone stays shown.
    ("user:S3CRET@host/m", "****@host/m"),
    ("user:S3CRET@host:50051", "****@host:50051"),
    ("http:/user:S3CRET@host", "http:/****@host"),
    ("https:user:S3CRET@host", "****@host"),
    # Query names read as secrets, as a word of the name for the short ones.
    ("http://h/p?jwt=T0KEN&code=T0KEN&pw=S3CRET&bearer=T0KEN&assertion=T0KEN",
     "http://h/p?jwt=****&code=****&pw=****&bearer=****&assertion=****"),
    ("http://h/p?otp=K3Y&pin=K3Y&hmac=S3CRET&Policy=S3CRET&user_pin=K3Y&otpCode=K3Y",
     "http://h/p?otp=****&pin=****&hmac=****&Policy=****&user_pin=****&otpCode=****"),
    # A second '?', a name escaped twice.
    ("http://h/p?a=1?token=T0KEN", "http://h/p?a=1?token=****"),
    ("http://h/p?to%256Ben=T0KEN", "http://h/p?to%256Ben=****"),
    # An address nested in the path, as written or escaped; one escaped twice in a parameter.
    ("https://h/fetch/https://user:S3CRET@o/m?x=1", "https://h/fetch/https://****@o/m?x=1"),
    ("https://h/fetch/http%3A%2F%2Fuser%3AS3CRET%40o/m", "https://h/fetch/http://****@o/m"),
    ("https://h/p?next=http%253A%252F%252Fuser%253AS3CRET%2540o%252Fq",
     "https://h/p?next=http://****@o/q"),
    ("https://h/p?proxy=user:S3CRET@o:3128", "https://h/p?proxy=****@o:3128"),
    # A raw '/', '?' or '#' in a password.
    ("http://user:pa/S3CRET@host/x", "http://****@host/x"),
    ("http://user:pa?S3CRET@host/x?token=T0KEN", "http://****@host/x?token=****"),
    ("http://user:pa#S3CRET@host/", "http://****@host/"),
    ("user:pa/S3CRET@host/m", "****@host/m"),
])
def test_masked_url_forms(url, shown):
    assert masked_url(url) == shown
    assert not any(s in masked_url(url) for s in SECRETS)


@pytest.mark.parametrize("text", [
    "localhost:50051", "127.0.0.1:9", "ipv4:127.0.0.1:9", "unix:/tmp/sim.sock", "dns:///h:1",
    "host:8080/a@b", "http://[::1]:80/a@b", "http://h:80/x?mail=a@b.c", "C:/models/a@b",
    "/models/m.onnx", "models/v2/m.onnx", "http://h/p?shopping=1&encoder=2&postcode_area=x",
    "http://h/p?mapping=1&pinned=2&spinner=3",
])
def test_ordinary_addresses_unchanged(text):
    assert masked_url(text) == text
    assert masked_text(f"at {text}: refused") == f"at {text}: refused"


@pytest.mark.parametrize("text, shown", [
    ("[RPC Error] http://user:S3CRET@127.0.0.1:9/rpc?token=T0KEN#access_token=FR4G m: refused",
     "[RPC Error] http://****@127.0.0.1:9/rpc?token=****#access_token=**** m: refused"),
    ("fetching (ftp://T0KEN@h/x) then '/gone?sig=S3CRET&v=2'",
     "fetching (ftp://****@h/x) then '/gone?sig=****&v=2'"),
    ("url=https://T0KEN@h/m failed", "url=https://****@h/m failed"),
    ("no address here: a@b c:d", "no address here: a@b c:d"),
    ("gRPC channel to user:S3CRET@127.0.0.1:9 not ready", "gRPC channel to ****@127.0.0.1:9 not ready"),
    ("Invalid address: http:/user:S3CRET@h:1.", "Invalid address: http:/****@h:1."),
    # A sentence's stop stays; a text masked once is masked again unchanged.
    ("refused: http://h/x?token=T0KEN. Retry", "refused: http://h/x?token=****. Retry"),
    ("refused: http://h/x?token=****. Retry", "refused: http://h/x?token=****. Retry"),
    # A library quoting a target whose token holds a space or a control character.
    ("URL can't contain control characters. '/rpc?token=T0 KEN' (found at least ' ')",
     "URL can't contain control characters. '/rpc?token=****' (found at least ' ')"),
    ("bad 'http://h/x?token=T0\x01KEN' and \"/y?sig=S3 CRET\"",
     "bad 'http://h/x?token=****' and \"/y?sig=****\""),
    ("it's \"plain text\", 'quoted words' ok", "it's \"plain text\", 'quoted words' ok"),
])
def test_masked_text(text, shown):
    assert masked_text(text) == shown
    assert not any(s in masked_text(text) for s in SECRETS)
