"""Source layouts of sensors made from lambdas, each written to a module file of its own and
imported.

As a script: `python sensorlayouts.py FOLDER` writes and imports every layout in FOLDER and prints
the `lambda_str` of each layout's sensors as JSON, for a run under other interpreter options.
"""
import importlib.util
import json
import sys
import textwrap

DEEP_BODY = "+".join(["o"] * 1000)

# name -> (module source, the lambda_str of its SENSORS in order; None where the callable is
# dropped, and where the first dict holds a second one, what the code compiled without column
# numbers gives)
LAYOUTS = {
    "continuation_line": ('''
        SENSORS = [Sensor("d", "x",
                          lambda o: o[0])]
        ''', ["lambda o: o[0]"]),
    "continuation_line_at_column_0": ('''
        SENSORS = [Sensor("d", "x",
        lambda o: o[1])]
        ''', ["lambda o: o[1]"]),
    "dict_over_lines": ('''
        BY_NAME = {
            "a": Sensor("a", "", lambda o: o.a),
            "b": Sensor("b", "",
                        lambda o: o.b + 1),
        }
        SENSORS = list(BY_NAME.values())
        ''', ["lambda o: o.a", "lambda o: o.b + 1"]),
    "two_lambdas_on_a_continuation_line": ('''
        PAIR = (0,
                lambda o: o + 1, lambda o: o + 2, lambda p: p)
        SENSORS = [Sensor("p", "", f) for f in PAIR[1:]]
        ''', ["lambda o: o + 1", "lambda o: o + 2", "lambda p: p"],
        # Without columns the parameter names tell the lambdas apart, then the first one found.
        ["lambda o: o + 1", "lambda o: o + 1", "lambda p: p"]),
    "body_over_lines": ('''
        SENSORS = [Sensor("u", "",
                          lambda o: o
                          + 1)]
        ''', ["lambda o: o + 1"]),
    "decorator_call": ('''
        SENSORS = []
        def keep(sensor):
            SENSORS.append(sensor)
            return lambda f: f
        @keep(Sensor("d", "",
                     lambda o: o.deco))
        def handler():
            pass
        class Holder:
            @keep(Sensor("m", "",
                         lambda o: o.method))
            def method(self):
                pass
        ''', ["lambda o: o.deco", "lambda o: o.method"]),
    "function_body": ('''
        def make():
            return [Sensor("f", "",
                           lambda o: o.f)]
        SENSORS = make()
        ''', ["lambda o: o.f"]),
    "loop_header": ('''
        SENSORS = []
        for s in [Sensor("l", "", lambda o: o.loop)]:
            SENSORS.append(s)
        ''', ["lambda o: o.loop"]),
    "after_text_at_column_0": ('''
        SENSORS = [Sensor("doc", """
        written at column 0
        """,
                          lambda o: o.doc)]
        ''', ["lambda o: o.doc"]),
    "dropped": ('''
        def named(o):
            return o[0]
        def wraps_a_lambda(o):
            return (lambda t: t)(o)
        SENSORS = [Sensor("n", "", f) for f in (named, wraps_a_lambda, len, eval("lambda o: o"))]
        ''', [None, None, None, None]),
    "body_too_deep_to_write_back": (f'''
        SENSORS = [Sensor("deep", "",
                          lambda o: {DEEP_BODY})]
        ''', [None]),
}


def load(folder, name, source):
    """Writes `source` (after the import of Sensor) to FOLDER/NAME.py and imports it."""
    path = folder / f"{name}.py"
    header = "from tarvo_core.agent.sensors.sensor import Sensor\n"
    path.write_text(header + textwrap.dedent(source))
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def written_texts(folder):
    """{layout name: the lambda_str of its sensors}, every layout written and imported."""
    return {name: [s.lambda_str for s in load(folder, name, source).SENSORS]
            for name, (source, *_) in LAYOUTS.items()}


if __name__ == "__main__":
    from pathlib import Path
    print(json.dumps(written_texts(Path(sys.argv[1]))))
