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


@pytest.mark.parametrize("text, shown", [
    ("[RPC Error] http://user:S3CRET@127.0.0.1:9/rpc?token=T0KEN#access_token=FR4G m: refused",
     "[RPC Error] http://****@127.0.0.1:9/rpc?token=****#access_token=**** m: refused"),
    ("fetching (ftp://T0KEN@h/x) then '/gone?sig=S3CRET&v=2'",
     "fetching (ftp://****@h/x) then '/gone?sig=****&v=2'"),
    ("url=https://T0KEN@h/m failed", "url=https://****@h/m failed"),
    ("no address here: a@b c:d", "no address here: a@b c:d"),
])
def test_masked_text(text, shown):
    assert masked_text(text) == shown
    assert not any(s in masked_text(text) for s in SECRETS)
