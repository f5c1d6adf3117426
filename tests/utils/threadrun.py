"""Running a test body in a fresh thread."""
import asyncio
import threading


def in_thread(fn):
    """Runs fn in a new thread, then closes the loop it left current there."""
    out = {}

    def run():
        try:
            out["value"] = fn()
        except BaseException as e:  # noqa: BLE001
            out["error"] = e
        try:
            asyncio.get_event_loop_policy().get_event_loop().close()
        except RuntimeError:
            pass

    t = threading.Thread(target=run)
    t.start()
    t.join()
    if "error" in out:
        raise out["error"]
    return out["value"]
