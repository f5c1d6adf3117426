"""Local run of the tarvo_core runtime: one simulator, the simulator and skill stream workers on
Redis, and a trainer that relays the skill's actions to the simulator, episode after episode.

The skill's policy is a scripted controller (DemoComponent in this file: a proportional step towards
the target, with a little noise), so nothing is learned and the reward stays flat from the first
episode. What the run shows is the runtime around a policy: the simulator served over gRPC, the
stream workers, the goal's reward, success and termination, and the trainer's start-up. A learning
algorithm plugs in at one of three places: a trainer's `train` (a TrainerBase subclass that runs the
algorithm over the episodes it collects), a skill's model update (the skill worker hands an
"update_model" request to its component's `update_model`, which swaps in the new policy), or the
remote policy service (tarvo_core.networking.remote_policy), which serves a trained model to the
workers.

The simulator worker reads "tarvo.sim.input" and answers on "tarvo.sim.output"; the skill worker
reads "tarvo.sim.output" and answers on "tarvo.skill.output"; the trainer sends "reset" and then
each skill reply's action as a "step" until the episode is done. Each request carries its own
correlation id, and the trainer takes only the reply with that id.

Output: one line per episode and a summary on stdout; the start-up log and the workers' log go to
a log file named at start (to stderr with --verbose). Ctrl-C (or SIGTERM, or SIGHUP) stops after
the current step (during start-up, at once): the unfinished episode is reported as interrupted and
left out of the summary; a second Ctrl-C gives up waiting for that step, and the shut-down then
waits for nothing (a stalled Redis or simulator included) but still ends what the run started. An
output that closes (a terminal that hangs up, the reader of a pipe gone) is a stop like these, not
a failure. If Redis stalls, the trainer reconnects and keeps waiting for the reply to the request
already sent; if Redis restarts (its streams are gone), or the reply does not come within 10 s,
the episode in progress restarts with a reset (a step is never sent twice). A Redis server away
for more than 30 s ends the run with exit code 1, and so does a simulator that fails or exits.
"""
import signal

# Ctrl-C, SIGTERM or SIGHUP while the modules load (about a second) is a stop request like any
# other: it is noted here and the run stops before it starts, instead of a KeyboardInterrupt
# traceback from whichever import it hit. These handlers are the first thing the script does
# (scripts/run.sh hands a stop signal on once it sees them in place); the trainer installs its own
# when it is made. (Only when run as a script: a program that loads this file keeps its own
# handlers.)
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
STOPS_BEFORE_START = []


def _stop_before_start(signum, frame):
    STOPS_BEFORE_START.append(signum)


if __name__ == "__main__":
    for _signum in STOP_SIGNALS:
        signal.signal(_signum, _stop_before_start)

import argparse
import asyncio
import collections
import contextlib
import errno
import gc
import json
import logging
import os
import re
import socket
import sys
import tempfile
import time
import uuid
from pathlib import Path
from urllib.parse import urlsplit

HERE = Path(__file__).resolve().parent
# The controller and the simulator work on vectors of one value: one BLAS thread is all they can
# use, and idle BLAS threads only take turns from the run (the simulator child inherits this).
# Set before numpy loads; the environment's own setting wins.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
try:
    import tarvo_core  # noqa: F401
except ImportError:  # run from a source tree
    sys.path.insert(0, str(HERE.parents[2]))

import numpy as np
import psutil
import redis.asyncio as aredis
from redis.asyncio.retry import Retry
from redis.backoff import NoBackoff
from redis.exceptions import ConnectionError as RedisConnectionError
from redis.exceptions import TimeoutError as RedisTimeoutError

from tarvo_core.agent.agent import Agent
from tarvo_core.agent.skill.goals.nearaim import ApproachGoal
from tarvo_core.agent.skill.skill import Skill
from tarvo_core.drillcore import TrainerBase
from tarvo_core.networking.config.abilityrunframe import SkillProcessorContext
from tarvo_core.networking.remote_skill.v2.abilityworker import EventSkillProcessor
from tarvo_core.networking.sim.v2.emulatorworker import EventSimProcessor
from tarvo_core.networking.wirefleet import NetworkMgr
from tarvo_core.settings import settings
from tarvo_core.utils import coroutinetools
from tarvo_core.utils.logger import get_logger

SIM_INPUT, SIM_OUTPUT, SKILL_OUTPUT = "tarvo.sim.input", "tarvo.sim.output", "tarvo.skill.output"
SIM_ID = "demo-sim"
AGENT_FILE = HERE / "agent.json"
SERVER_FILE = HERE / "sim" / "server.py"
LOG_FORMAT = "%(asctime)s %(levelname)s %(name)s: %(message)s"

START_TIMEOUT_S = 20.0      # simulator and stream workers up
REPLY_WAIT_S = 10.0         # a reply not here by then is lost: the episode restarts
REDIS_TIMEOUT_S = 2.0       # one Redis command; longer counts as a stall
REDIS_DOWN_LIMIT_S = 30.0   # Redis unreachable for longer ends the run
POLL_MS = 250               # longest blocking read, between checks of the workers and simulator
SIM_EXIT_GRACE_S = 2.0      # after the simulator exits, how long its error reply may take
LOST_IN_A_ROW = 3           # attempts of one episode that may be lost before the run gives up
STOP_GRACE_S = 5.0          # each shut-down step
SIM_PORT_TRIES = 5          # simulator starts on drawn ports that another program took first
SIM_OUTPUT_LINES = 10       # the simulator's last lines of output, shown when its start fails
# What the simulator writes when it cannot bind its port because something else holds it (the
# system's text, from gRPC's log or the server's own error line, and the server's line when gRPC
# gives no reason).
PORT_IN_USE = re.compile(re.escape(os.strerror(errno.EADDRINUSE)) + "|cannot listen on port "
                         r"\d+: the port is in use")

REDIS_TROUBLE = (RedisConnectionError, RedisTimeoutError, OSError, asyncio.TimeoutError)

logger = get_logger("tarvo_core.examples.demo")


class DemoError(Exception):
    """Ends the run with exit code 1 and this one line."""


class EpisodeLost(Exception):
    """The episode in progress cannot go on (its request or reply was lost): restart it."""


class Interrupted(Exception):
    """The run was asked to stop before the episode ended."""


class SimulatorFailed(Exception):
    """The simulator worker could not reach the simulator; the argument is its transport error,
    or None when the simulator process exited without one being seen."""


def load_agent_description(path=AGENT_FILE):
    with open(path) as f:
        return json.load(f)


def redis_address(url):
    """host:port (or the socket path) of a Redis URL, without credentials."""
    parts = urlsplit(url)
    if parts.scheme == "unix":
        return parts.path
    return f"{parts.hostname or 'localhost'}:{parts.port or 6379}"


def one_line(text):
    """A transport error as one line: "STATUS: details" for a gRPC error, else the text with its
    whitespace folded."""
    text = str(text)
    status = re.search(r"status = StatusCode\.(\w+)", text)
    if status:
        details = re.search(r'details = "(.*)"', text)
        return f"{status[1]}: {details[1]}" if details else status[1]
    return " ".join(text.split())


CUT_SHORT = object()


async def wait_unless(event, awaitable, timeout=None):
    """The result of `awaitable`, awaited for at most `timeout` seconds (None: for as long as it
    takes) and only until `event` is set (when it is set already, what the awaitable does before
    its first wait is done all the same). CUT_SHORT when the event came first, and
    asyncio.TimeoutError when the time ran out: the awaitable is cancelled then."""
    task = asyncio.ensure_future(awaitable)
    try:
        if event.is_set():
            await asyncio.sleep(0)  # the task's first step
        else:
            cut = asyncio.ensure_future(event.wait())
            try:
                await asyncio.wait((task, cut), timeout=timeout,
                                   return_when=asyncio.FIRST_COMPLETED)
            finally:
                cut.cancel()
    except BaseException:
        task.cancel()
        raise
    if task.done():
        return task.result()
    task.cancel()
    # Cancelled, what it awaited ends at once; this wait is only a bound.
    await asyncio.wait((task,), timeout=STOP_GRACE_S)
    if task.done() and not task.cancelled():
        task.exception()  # retrieved: it ended on its own while it was cancelled
    if event.is_set():
        return CUT_SHORT
    raise asyncio.TimeoutError()


class DemoComponent:
    """The skill's component, a scripted controller: reward, success and termination come from the
    skill's goal; the action moves proportionally towards the target, with a little noise.
    `update_model` is where a learned policy would be swapped in."""

    gain, noise = 0.6, 0.05
    seed = 0  # set by the trainer from --seed

    def __init__(self, context, observation_schema_bundle=None):
        self.context = context
        self.bundle = observation_schema_bundle
        skill = load_agent_description()["skills"][0]
        self.goal = ApproachGoal.from_json(skill["goal"])
        self.rng = np.random.default_rng(self.seed)
        self.done = False

    async def init(self):
        return None

    async def reset(self):
        self.done = False

    def is_done(self):
        return self.done

    async def update_model(self, model_uri):
        return None

    async def set_observation_schema_bundle(self, bundle):
        self.bundle = bundle

    def get_name(self):
        return "reach"

    async def compute_step(self, sim_sensors, sim_reward=0.0, sim_terminated=False,
                           truncated=False, info=None, previous_action=None):
        sensors = {k: float(np.asarray(v, np.float64).reshape(-1)[0])
                   for k, v in sim_sensors.items()}
        seen = {"distance": sensors["distance"]}
        reward = float(await self.goal.compute_reward(seen, previous_action, sim_reward))
        success = bool(await self.goal.compute_success_criteria(seen, previous_action))
        terminated = bool(await self.goal.compute_termination(seen, previous_action))
        error = sensors["target"] - sensors["position"]
        move = self.gain * error + self.rng.normal(0.0, self.noise)
        action = [min(1.0, max(-1.0, move))]
        self.done = success or terminated or bool(sim_terminated) or bool(truncated)
        return {"action": action, "sensors_filtered": seen, "tarvo_obs": sensors,
                "teacher_reward": reward, "teacher_success": success,
                "teacher_terminated": terminated or bool(sim_terminated),
                "truncated": bool(truncated)}


def say(text, stream=None):
    """Writes one line to stdout (or `stream`) and flushes it; False when that output has closed
    (a terminal that hung up gives EIO, a pipe whose reader is gone EPIPE). A closed output is not
    a failure of the run: from then on what is written to it goes nowhere, the unwritten rest
    included, so that the interpreter's own flush at exit does not fail either."""
    stream = sys.stdout if stream is None else stream
    try:
        print(text, file=stream, flush=True)
        return True
    except OSError:
        quiet_output(stream)
        return False


def quiet_output(stream):
    """Points a closed output's descriptor at the null device and drops what it still holds."""
    with contextlib.suppress(OSError, ValueError):
        null = os.open(os.devnull, os.O_WRONLY)
        try:
            os.dup2(null, stream.fileno())
        finally:
            os.close(null)
    with contextlib.suppress(OSError, ValueError):
        stream.flush()


def settle_output():
    """Flushes stdout and stderr; one that has closed is quieted (see say)."""
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except OSError:
            quiet_output(stream)
        except (AttributeError, ValueError):
            pass


def free_port():
    """A port free on 127.0.0.1 at the moment of the call (another program may take it next)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_taken(port):
    """Whether another socket holds `port` on 127.0.0.1 (binds it, or listens on it), found by
    binding it as the simulator's server does: nothing connects to what holds it."""
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return True
    return False


def listens_on(pid, port):
    """Whether the process `pid` itself listens on `port` (over TCP)."""
    try:
        process = psutil.Process(pid)
        connections = getattr(process, "net_connections", None) or process.connections
        return any(c.status == psutil.CONN_LISTEN and c.laddr and c.laddr.port == port
                   for c in connections(kind="tcp"))
    except psutil.Error:
        return False


class Relay:
    """The trainer's end of the streams: sends one request at a time to the simulator worker and
    waits for the skill worker's reply that carries the request's correlation id.

    Redis trouble (a lost connection, a command that stalls) is met by reconnecting with back-off
    for at most REDIS_DOWN_LIMIT_S. A request is never sent twice: after a reconnect to the same
    server the trainer keeps waiting for the reply to the request already sent; when the server
    restarted (its streams are gone) or the reply does not come within REPLY_WAIT_S, the episode
    is lost and restarts with a reset.

    `hurry` is an asyncio.Event that a second stop request sets: a Redis command that would start
    after it raises Interrupted instead, and `cut_short` ends the one in progress (a stalled one
    too) with Interrupted.
    """

    def __init__(self, redis_url, health, stop_requested, hurry=None):
        self.redis_url = redis_url
        self.address = redis_address(redis_url)
        self.health = health                  # raises DemoError when a worker or the sim is gone
        self.stop_requested = stop_requested  # 0 running, 1 stop after this step, 2 stop now
        self.hurry = hurry
        self.waiting = None  # the task awaiting a Redis command, which cut_short cancels
        self.client = None
        self.run_id = None
        self.last = "0-0"

    async def _redis(self, command):
        """Awaits the coroutine `command` (Redis commands); Interrupted when `hurry` is set before
        it or while it runs."""
        if self.hurry is None:
            return await command
        if self.hurry.is_set():
            command.close()
            raise Interrupted()
        self.waiting = task = asyncio.current_task()
        try:
            return await command
        except asyncio.CancelledError:
            if not self.hurry.is_set():
                raise
            task.uncancel()  # the cancel of cut_short, taken as the stop it is
            raise Interrupted() from None
        finally:
            self.waiting = None

    def cut_short(self):
        """Ends the wait for the Redis command in progress, if any (`hurry` is set): called in
        the relay's loop."""
        if self.waiting is not None:
            self.waiting.cancel()

    async def connect(self):
        client = aredis.Redis.from_url(self.redis_url, socket_timeout=REDIS_TIMEOUT_S,
                                       socket_connect_timeout=REDIS_TIMEOUT_S,
                                       retry=Retry(NoBackoff(), 0))
        try:
            run_id = (await client.info("server"))["run_id"]
            last = "0-0"
            if await client.exists(SKILL_OUTPUT):
                last = (await client.xinfo_stream(SKILL_OUTPUT))["last-generated-id"]
        except BaseException:
            await client.aclose()
            raise
        old, self.client = self.client, client
        if old is not None:
            with contextlib.suppress(Exception):
                await old.aclose()
        restarted = self.run_id is not None and run_id != self.run_id
        if self.run_id is None or restarted:
            self.last = last
        self.run_id = run_id
        return restarted

    async def close(self):
        client, self.client = self.client, None
        if client is not None:
            await client.aclose()

    async def request(self, data):
        correlation_id = uuid.uuid4().hex
        entry = {"data": json.dumps(data), "correlation_id": correlation_id,
                 "unique_id": SIM_ID}
        wanted = correlation_id.encode()
        # The request and the first wait for its reply go to Redis together.
        pipe = self.client.pipeline(transaction=False)
        pipe.xadd(SIM_INPUT, entry)
        pipe.xread({SKILL_OUTPUT: self.last}, count=16, block=POLL_MS)
        try:
            _, got = await self._redis(pipe.execute())
        except REDIS_TROUBLE as e:
            # The entry may have reached Redis before the connection failed: wait for its reply.
            await self._reconnect(e)
            got = None
        fields = self._find(got, wanted)
        if fields is None:
            return await self._reply(wanted)
        return await self._check(json.loads(fields[b"data"]), wanted)

    def _find(self, got, correlation_id):
        """The fields of the reply with this correlation id among the entries read, or None;
        every entry read moves the read position on."""
        for _, entries in got or ():
            for entry_id, fields in entries:
                self.last = entry_id
                if fields.get(b"correlation_id") == correlation_id:
                    return fields
        return None

    async def _reply(self, correlation_id):
        deadline = time.monotonic() + REPLY_WAIT_S
        while True:
            self.health()
            if self.stop_requested() > 1:
                raise Interrupted()
            try:
                got = await self._redis(self.client.xread({SKILL_OUTPUT: self.last}, count=16,
                                                          block=POLL_MS))
            except REDIS_TROUBLE as e:
                await self._reconnect(e)
                deadline = time.monotonic() + REPLY_WAIT_S
                continue
            fields = self._find(got, correlation_id)
            if fields is not None:
                return await self._check(json.loads(fields[b"data"]), correlation_id)
            if time.monotonic() > deadline:
                raise EpisodeLost(f"no reply within {REPLY_WAIT_S:.0f} s")

    async def _check(self, reply, correlation_id):
        result = reply.get("result")
        error = reply.get("error") if reply.get("type") == "error" else None
        if error is None and isinstance(result, dict) and result.get("type") == "error":
            error = result.get("error")
        if error is None and reply.get("type") == "step" and isinstance(result, dict):
            return reply
        cause = await self._simulator_error(correlation_id)
        if cause is not None:
            raise SimulatorFailed(cause)
        raise DemoError(f"the skill worker failed: {one_line(error or reply)}")

    async def _simulator_error(self, correlation_id):
        """The simulator worker's error for this request, when its reply carried one."""
        try:
            entries = await self.client.xrevrange(SIM_OUTPUT, count=64)
        except REDIS_TROUBLE:
            return None
        for _, fields in entries:
            if fields.get(b"correlation_id") == correlation_id:
                reply = json.loads(fields[b"data"])
                result = reply.get("result")
                if reply.get("type") == "error":
                    return one_line(reply.get("error"))
                if isinstance(result, dict) and result.get("type") == "error":
                    return one_line(result.get("error"))
                return None
        return None

    async def _reconnect(self, error):
        logger.warning("Lost Redis at %s (%s); reconnecting", self.address, one_line(error) or
                       type(error).__name__)
        started, delay = time.monotonic(), 0.1
        while True:
            if self.stop_requested():
                raise Interrupted()
            try:
                restarted = await self._redis(self.connect())
                break
            except REDIS_TROUBLE as e:
                error = e
            if time.monotonic() - started + delay > REDIS_DOWN_LIMIT_S:
                raise DemoError(f"Redis at {self.address} unreachable for "
                                f"{REDIS_DOWN_LIMIT_S:.0f} s: "
                                f"{one_line(error) or type(error).__name__}")
            await asyncio.sleep(delay)
            delay = min(2 * delay, 1.0)
        logger.info("Redis at %s is back after %.1f s%s", self.address,
                    time.monotonic() - started, " (restarted, streams lost)" if restarted else "")
        if restarted:
            raise EpisodeLost("Redis restarted")


class DemoTrainer(TrainerBase):
    """Runs the demo agent against one local simulator through the stream workers."""

    def __init__(self, redis_url, port=None, seed=0):
        # A port the user chose is kept, or refused when taken; a drawn one is drawn again.
        self.port_chosen = bool(port)
        self.port = port or free_port()
        self.sim_address = f"127.0.0.1:{self.port}"
        self.stop_level = 0  # before the base constructor installs the signal handlers
        # Set on a second stop request: the run and its shut-down wait for nothing from then on.
        self.hurry = asyncio.Event()
        self.loop = None  # the run's loop, while it runs
        super().__init__(self._settings())
        self.redis_url = redis_url
        self.seed = seed
        DemoComponent.seed = seed
        self.workers, self.tasks = [], []
        self.sim_process = None
        self.sim_readers, self.sim_output = [], ()
        self.sim_exited_at = None
        self.results = []
        self.restarted = 0
        self.interrupted = 0
        self.output_closed = False
        self.relay = None
        self.sim_worker = None

    def _settings(self):
        return {"target": {"local": {"address": self.sim_address, "protocol": "grpc"}}}

    def _move_simulator(self, port):
        """The simulator is to listen on `port`: the settings and the simulator worker (which
        connects on its first request) name it from here on."""
        self.port = port
        self.sim_address = f"127.0.0.1:{port}"
        self.config = type(self.config)(**self._settings())
        if self.sim_worker is not None:
            self.sim_worker.env_init = {**self.sim_worker.env_init,
                                        "sim_address": self.sim_address}

    # -- entry point ------------------------------------------------------------------------
    def train(self, agent, train_cycles):
        return asyncio.run(self._run(agent, train_cycles))

    async def _run(self, agent, episodes):
        self.loop = asyncio.get_running_loop()
        if self.stop_level > 1:
            self._hurry()
        try:
            if not self.stop_level:
                try:
                    await self.init(agent, episodes)
                except Interrupted:
                    logger.info("Stopped during start-up")
            return await self._train(agent, episodes)
        finally:
            await self._shutdown()

    def _startup_check(self):
        """Start-up has no step to finish: a stop request ends it at once."""
        if self.stop_level:
            raise Interrupted()

    async def _check_redis(self):
        self.relay = Relay(self.redis_url, self._health, lambda: self.stop_level, self.hurry)
        deadline = time.monotonic() + 5.0
        while True:
            try:
                await self.relay._redis(self.relay.connect())
                return
            except REDIS_TROUBLE as e:
                if time.monotonic() > deadline:
                    raise DemoError(f"Redis at {self.relay.address} is not reachable: "
                                    f"{one_line(e) or type(e).__name__}") from None
            self._startup_check()
            await asyncio.sleep(0.2)

    # -- start-up steps ---------------------------------------------------------------------
    async def init_cluster(self, trainer_custom_modules=None, trainer_custom_dependencies=None):
        await self._check_redis()
        sim_worker = self.sim_worker = EventSimProcessor(
            env_init={"sim_address": self.sim_address, "seed": self.seed},
            redis_url=self.redis_url)
        context = SkillProcessorContext(agent=Agent("reach-agent"),
                                        skill=Skill("reach", ApproachGoal))
        skill_worker = EventSkillProcessor(context, DemoComponent, redis_url=self.redis_url,
                                           input_topic=SIM_OUTPUT)
        for worker in (sim_worker, skill_worker):
            self.workers.append(worker)
            self.tasks.append(asyncio.create_task(worker.start()))
        deadline = time.monotonic() + START_TIMEOUT_S
        while not all(w._is_running for w in self.workers):
            self._health()
            self._startup_check()
            if time.monotonic() > deadline:
                raise DemoError(f"the stream workers did not start within {START_TIMEOUT_S:.0f} s")
            await asyncio.sleep(0.01)

    async def init_simulator(self):
        if self.port_chosen and port_taken(self.port):
            raise self._port_in_use()
        for tries in range(1, SIM_PORT_TRIES + 1):
            if await self._start_simulator():
                break
            if tries == SIM_PORT_TRIES:
                raise DemoError(f"the simulator found no free port in {SIM_PORT_TRIES} tries "
                                f"(the last: {self.port}); choose one with --port")
            logger.info("Port %d on 127.0.0.1 was taken before the simulator listened on it; "
                        "starting the simulator on another", self.port)
            self._move_simulator(free_port())
        logger.info("The simulator listens at %s", self.sim_address)
        self.wirefleet = self._init_wirefleet(self.config)
        self.wirefleet.call_emufleet("create", "")

    def _port_in_use(self):
        return DemoError(f"port {self.port} on 127.0.0.1 is already in use; choose another "
                         f"with --port")

    async def _start_simulator(self):
        """Starts the simulator on self.port and waits until it listens there itself (another
        program that holds the port is not the simulator). False when it exited because it could
        not bind a drawn port that something else held at that moment (however briefly)."""
        # Its own session: a terminal's Ctrl-C reaches the trainer, which stops the simulator.
        # Its standard input is a pipe the trainer never writes to: the simulator stops when the
        # pipe closes, so a trainer that is killed outright takes its simulator with it.
        self.sim_process = await asyncio.create_subprocess_exec(
            sys.executable, str(SERVER_FILE), "--host", "127.0.0.1", "--port", str(self.port),
            "--protocol", "grpc", "--env_init", repr({"seed": self.seed}),
            stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE,
            stderr=asyncio.subprocess.PIPE, start_new_session=True)
        self._read_simulator_output()
        deadline = time.monotonic() + START_TIMEOUT_S
        while not listens_on(self.sim_process.pid, self.port):
            self._startup_check()
            if self.sim_process.returncode is not None:
                # Its last words first: they say why it ended.
                await asyncio.wait(self.sim_readers, timeout=SIM_EXIT_GRACE_S)
                if any(PORT_IN_USE.search(line) for line in self.sim_output):
                    if self.port_chosen:
                        raise self._port_in_use()
                    return False
                raise DemoError(f"the simulator at {self.sim_address} exited during start-up "
                                f"({self._exit_text()}){self._last_output()}")
            if time.monotonic() > deadline:
                raise DemoError(f"the simulator at {self.sim_address} did not listen within "
                                f"{START_TIMEOUT_S:.0f} s")
            await asyncio.sleep(0.05)
        return True

    def _read_simulator_output(self):
        """Copies the simulator's output into the log, line by line, and keeps its last
        SIM_OUTPUT_LINES lines."""
        self.sim_output = output = collections.deque(maxlen=SIM_OUTPUT_LINES)

        def keeping(log_line):
            def take(line):
                output.append(line)
                log_line(line)
            return take

        self.sim_readers = [
            asyncio.create_task(coroutinetools.read_stream(stream, keeping(log_line)))
            for stream, log_line in ((self.sim_process.stdout, coroutinetools.print_stdout),
                                     (self.sim_process.stderr, coroutinetools.print_stderr))]

    def _last_output(self):
        """The simulator's last lines, to end an error line with."""
        if not self.sim_output:
            return "; it wrote nothing"
        return "; its last output:" + "".join(f"\n  {line}" for line in self.sim_output)

    def _init_wirefleet(self, config):
        return NetworkMgr(config)

    def _init_env_mgr(self, actor_wirefleet):
        return actor_wirefleet

    # -- training ---------------------------------------------------------------------------
    def _health(self):
        for task in self.tasks:
            if task.done():
                error = None if task.cancelled() else task.exception()
                raise DemoError(f"a stream worker stopped: {one_line(error) if error else 'ended'}")
        if self.sim_process is not None and self.sim_process.returncode is not None:
            if self.sim_exited_at is None:
                self.sim_exited_at = time.monotonic()
                logger.error("The simulator at %s exited (%s)", self.sim_address,
                             self._exit_text())
            # Its error reply names the transport error; without one, the exit is the cause.
            elif time.monotonic() - self.sim_exited_at > SIM_EXIT_GRACE_S:
                raise SimulatorFailed(None)

    def _simulator_failure(self, cause):
        exited = self.sim_process is not None and self.sim_process.returncode is not None
        if cause is None:
            return f"the simulator at {self.sim_address} exited ({self._exit_text()})"
        return (f"the simulator at {self.sim_address} failed: {cause}"
                + (f" (the simulator process exited: {self._exit_text()})" if exited else ""))

    def _exit_text(self):
        code = self.sim_process.returncode
        return f"killed by signal {-code}" if code < 0 else f"exit code {code}"

    async def _train(self, agent, train_cycles):
        episode, lost_in_a_row, steps_total, active = 0, 0, 0, 0.0
        # What start-up made lives as long as the run: the collector's passes need not walk it.
        gc.freeze()
        try:
            while episode < int(train_cycles) and not self.stop_level:
                started = time.perf_counter()
                try:
                    steps, reward, success = await self._episode(episode)
                except EpisodeLost as e:
                    lost_in_a_row += 1
                    self.restarted += 1
                    self._say(f"episode={episode + 1} restarted: {e}")
                    if lost_in_a_row >= LOST_IN_A_ROW:
                        raise DemoError(f"episode {episode + 1} was lost {LOST_IN_A_ROW} times "
                                        f"in a row ({e}): the stream workers on Redis at "
                                        f"{self.relay.address} or the simulator at "
                                        f"{self.sim_address} do not answer")
                    continue
                except Interrupted as e:
                    self.interrupted += 1
                    self._say(f"episode={episode + 1} steps={e.args[0] if e.args else 0} "
                              f"interrupted")
                    break
                except SimulatorFailed as e:
                    raise DemoError(self._simulator_failure(e.args[0])) from None
                active += time.perf_counter() - started
                lost_in_a_row = 0
                episode += 1
                steps_total += steps
                self.results.append((steps, reward, success))
                self._say(f"episode={episode} steps={steps} reward={reward:.3f} "
                          f"success={success}")
        finally:
            summary = self._summary(steps_total, active)
        return summary

    async def _episode(self, episode):
        episode_id = f"ep-{episode}-{uuid.uuid4().hex[:6]}"
        relay = self.relay
        reply = await relay.request({"type": "reset", "sim_id": SIM_ID, "episode_id": episode_id})
        reward, steps = 0.0, 0
        while True:
            result = reply["result"]
            if steps:
                reward += float(result["teacher_reward"])
            success = bool(result["teacher_success"])
            if success or result["teacher_terminated"] or result["truncated"]:
                return steps, reward, success
            if self.stop_level:
                raise Interrupted(steps)
            try:
                reply = await relay.request({"type": "step", "sim_id": SIM_ID,
                                             "episode_id": episode_id,
                                             "action": result["action"]})
            except Interrupted:
                raise Interrupted(steps) from None
            steps += 1

    def _say(self, line):
        """A line of the run's output; the output closed is a stop request (no one reads the run
        any more), not a failure."""
        if not say(line) and not self.output_closed:
            self.output_closed = True
            logger.info("The output has closed: stopping after the current step")
            self.close()

    def _summary(self, steps, active):
        n = len(self.results)
        rate = steps / active if active > 0 else 0.0
        mean_reward = sum(r for _, r, _ in self.results) / n if n else 0.0
        success_pct = 100.0 * sum(1 for *_, s in self.results if s) / n if n else 0.0
        self._say(f"episodes={n} steps={steps} steps/s={rate:.1f} mean_reward={mean_reward:.3f} "
                  f"success={success_pct:.0f}% restarted={self.restarted} "
                  f"interrupted={self.interrupted}")
        return {"episodes": n, "steps": steps, "steps_per_s": rate, "mean_reward": mean_reward,
                "success_pct": success_pct, "restarted": self.restarted,
                "interrupted": self.interrupted}

    # -- shut-down --------------------------------------------------------------------------
    async def _close(self):
        flags = self.config.flags
        self._say(f"Dry run: job description written to "
                  f"{flags.dry_run_output_dir}/{flags.dry_run_output_file}")
        raise SystemExit(0)

    async def _shutdown(self):
        """Stops what the run started, in order; a failure here is logged and never replaces the
        error that ended the run."""
        await asyncio.gather(*(self._quietly(f"stopping {type(w).__name__}", w.stop())
                               for w in self.workers))
        for task in self.tasks:
            if not task.done():
                with contextlib.suppress(BaseException):
                    await wait_unless(self.hurry, asyncio.shield(task), STOP_GRACE_S)
            if not task.done():
                task.cancel()
                with contextlib.suppress(BaseException):
                    await task
        # Close the simulator connections before the simulator goes away.
        for worker in self.workers:
            if isinstance(worker, EventSimProcessor):
                for unit in worker.get_all_emulatorunits().values():
                    client = unit.get_sim_client()
                    if client is not None:
                        await self._quietly("closing the simulator client", client.disconnect())
        if getattr(self, "wirefleet", None) is not None:
            try:
                self.wirefleet.stop_watchdogs()
            except Exception as e:  # noqa: BLE001 - logged; the run's own outcome stands
                logger.warning("While stopping the watchdogs: %s", one_line(e))
        await self._stop_simulator()
        if self.relay is not None:
            await self._quietly("closing the Redis client", self.relay.close())

    async def _stop_simulator(self):
        process, self.sim_process = self.sim_process, None
        if process is None or process.returncode is not None:
            return
        with contextlib.suppress(ProcessLookupError):
            process.terminate()
        try:
            stopped = await wait_unless(self.hurry, process.wait(), STOP_GRACE_S)
        except asyncio.TimeoutError:
            logger.warning("The simulator did not stop within %.0f s; killing it", STOP_GRACE_S)
            stopped = CUT_SHORT
        if stopped is CUT_SHORT:
            with contextlib.suppress(ProcessLookupError):
                process.kill()
            await process.wait()

    async def _quietly(self, what, awaitable):
        try:
            if await wait_unless(self.hurry, awaitable, STOP_GRACE_S) is CUT_SHORT:
                logger.info("Not waiting for %s", what)
        except Exception as e:  # noqa: BLE001 - logged; the run's own outcome stands
            logger.warning("While %s: %s", what, one_line(e) or type(e).__name__)

    def _handle_signal_interrupt(self, signum, frame):
        self.stop_level += 1
        if self.stop_level == 1:
            logger.info("Stop requested: stopping after the current step")
        elif self.loop is not None:
            # The handler runs wherever the main thread is, inside the loop's own code too: the
            # loop itself ends the waits, on its next turn.
            with contextlib.suppress(RuntimeError):  # the loop has closed: nothing waits
                self.loop.call_soon_threadsafe(self._hurry)

    def _hurry(self):
        """A further stop request: the step in progress and the shut-down's waits end at once."""
        if self.hurry.is_set():
            return
        logger.info("Stop requested again: not waiting for the step or the shut-down")
        self.hurry.set()
        if self.relay is not None:
            self.relay.cut_short()

    def is_running(self):
        return bool(self.tasks) and not self.stop_level

    def close(self):
        self.stop_level = max(self.stop_level, 1)

    async def _create_executable_agent(self, agent, top_skill):
        return None

    def postprocess(self, agent, postprocess_config):
        return None


def parse_args(argv=None):
    p = argparse.ArgumentParser(
        prog="train.py", description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="environment:\n  REDIS_URL     the Redis server (required), for example "
               "redis://127.0.0.1:6379/0;\n                scripts/run.sh starts a private one "
               "and sets it")
    p.add_argument("--episodes", type=int, default=20, metavar="N",
                   help="number of episodes to run (default: %(default)s)")
    p.add_argument("--seed", type=int, default=0, metavar="S",
                   help="seed of the simulator's targets and of the controller's noise "
                        "(default: %(default)s)")
    p.add_argument("--port", type=int, default=None, metavar="P",
                   help="port of the simulator on 127.0.0.1 (default: a free port)")
    p.add_argument("--dry-run", action="store_true",
                   help="write the job description (TARVO_FLAGS_DRY_RUN_OUTPUT_DIR, default "
                        "/tmp/tarvo-dry-run) and exit without running")
    p.add_argument("--verbose", action="store_true",
                   help="write the start-up and worker log to stderr instead of the log file")
    args = p.parse_args(argv)
    if args.episodes < 0:
        p.error("--episodes must be 0 or more")
    if args.port is not None and not 0 < args.port < 65536:
        p.error("--port must be from 1 to 65535")
    if not os.environ.get("REDIS_URL"):
        p.error("REDIS_URL is not set")
    return args


@contextlib.contextmanager
def log_output(verbose):
    """Sends the log to stderr (verbose) or to a new log file, named on stderr; stray writes to
    sys.stderr (the workers' tracebacks) go with it. Yields the log's name for error lines."""
    # The start-up log holds the package's INFO lines (banner, run information, the workers').
    logging.getLogger("tarvo_core").setLevel(logging.INFO)
    if verbose:
        logging.basicConfig(stream=sys.stderr, format=LOG_FORMAT)
        logging.captureWarnings(True)
        yield "stderr"
        return
    fd, path = tempfile.mkstemp(prefix="tarvo-demo-", suffix=".log")
    os.close(fd)
    handler = logging.FileHandler(path, encoding="utf-8")
    logging.basicConfig(handlers=[handler], format=LOG_FORMAT)
    logging.captureWarnings(True)
    say(f"log: {path}", sys.stderr)
    try:
        with contextlib.redirect_stderr(handler.stream):
            yield path
    finally:
        handler.flush()


def main(argv=None):
    args = parse_args(argv)
    if args.dry_run:
        os.environ["TARVO_FLAGS_DRY_RUN_ENABLED"] = "true"
    # A run the environment (RUN_ID) names none of gets a name of its own, not the settings'
    # placeholder for an unnamed run.
    if settings.RUN_ID == type(settings).model_fields["RUN_ID"].default:
        settings.RUN_ID = f"demo-{uuid.uuid4().hex[:8]}"
    err = sys.stderr
    with log_output(args.verbose) as log_name:
        description = load_agent_description()
        agent = Agent(description["name"], [s["name"] for s in description["skills"]])
        trainer = DemoTrainer(os.environ["REDIS_URL"], port=args.port, seed=args.seed)
        signal.signal(signal.SIGHUP, trainer._handle_signal_interrupt)
        if STOPS_BEFORE_START:
            logger.info("Stop requested while loading: not starting")
            trainer.stop_level += len(STOPS_BEFORE_START)
        try:
            trainer.train(agent, args.episodes)
        except DemoError as e:
            logger.error("%s", e)
            message = str(e)
        except Exception as e:  # noqa: BLE001 - one line here, the traceback in the log
            logger.exception("The run failed")
            message = f"{type(e).__name__}: {one_line(e)} (traceback in {log_name})"
        else:
            return 0
    say(f"error: {message}", err)
    return 1


def ignore_stop_signals():
    """From here on a stop signal is ignored: the run has ended and reported. (The interpreter's
    exit would put the default actions back, and a late Ctrl-C would then end the process by
    SIGINT after the summary.)"""
    for signum in STOP_SIGNALS:
        signal.signal(signum, signal.SIG_IGN)


if __name__ == "__main__":
    try:
        sys.exit(main())
    finally:
        ignore_stop_signals()
        settle_output()
