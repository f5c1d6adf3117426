"""Hooks of the example tests."""
import pytest

# A demo's log can be long: a failure shows its end, where the run ended.
LOG_LINES = 200


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    # A failed test of the demo shows the logs that its runs wrote (to the TMPDIR the test gave
    # them, its tmp_path): the demo's own lines and its simulator's output are there, not in what
    # the run wrote to its stdout and stderr.
    outcome = yield
    report = outcome.get_result()
    tmp_path = getattr(item, "funcargs", {}).get("tmp_path")
    if call.when != "call" or not report.failed or tmp_path is None:
        return
    for log in sorted(tmp_path.glob("tarvo-demo-*.log")):
        try:
            lines = log.read_text(errors="replace").splitlines()
        except OSError as e:
            lines = [f"(not readable: {e.strerror})"]
        cut = f"(its last {LOG_LINES} of {len(lines)} lines)\n" if len(lines) > LOG_LINES else ""
        report.sections.append((f"demo log {log}", cut + "\n".join(lines[-LOG_LINES:])))
