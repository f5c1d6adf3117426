"""A stop at any moment after `start()` was called ends a stream worker, over a real redis-server:
also one that comes before the start's task first ran, while the worker's `init` runs ahead of it,
or while it connects. Its read loop then does not begin (no consumer group is made), and a later
`start()` runs as usual."""
import asyncio
import uuid

import pytest
import redis.asyncio as aredis

from skillkinds import Controller, Teacher
from tarvo_core.agent.agent import Agent
from tarvo_core.agent.skill.skill import Skill
from tarvo_core.networking.config.abilityrunframe import SkillProcessorContext
from tarvo_core.networking.remote_controller.v2.steerworker import EventControllerProcessor
from tarvo_core.networking.remote_policy.decisionhub import RemotePolicyEventBase
from tarvo_core.networking.remote_perceptor.v2.sensingworker import EventPerceptorProcessor
from tarvo_core.networking.remote_skill.v2.abilityworker import EventSkillProcessor
from tarvo_core.networking.sim.v2.emulatorworker import EventSimProcessor
from tarvo_core.networking.streamhub import EventBase

WAIT_S = 10


class Plain(EventBase):
    async def process_message(self, message):
        return None


class Comp:
    def __init__(self, context, observation_schema_bundle=None):
        pass

    async def init(self):
        pass


def make(kind, url, tag):
    topics = dict(redis_url=url, input_topic=f"in-{tag}", output_topic=f"out-{tag}",
                  consumer_group=f"g-{tag}")
    if kind == "sim":
        return EventSimProcessor(**topics)
    if kind == "skill":
        return EventSkillProcessor(SkillProcessorContext(agent=Agent(), skill=Skill("s", Teacher)),
                                   Comp, **topics)
    if kind == "controller":
        return EventControllerProcessor(SkillProcessorContext(skill=Skill("c", Controller)), Comp,
                                        **topics)
    if kind == "perceptor":
        return EventPerceptorProcessor(**topics)
    if kind == "policy":  # a start of its own, through the same first steps
        return RemotePolicyEventBase("p", redis_url=url, compute_action_topic=f"in-{tag}",
                                     update_policy_topic=f"up-{tag}", output_topic=f"out-{tag}",
                                     consumer_group=f"g-{tag}")
    return Plain(**topics)


async def groups(client, stream):
    return [] if not await client.exists(stream) else await client.xinfo_groups(stream)


async def ended(task, w):
    done, _ = await asyncio.wait([task], timeout=WAIT_S)
    if not done:  # the stop was lost: end the worker, then fail with what it shows
        await w.stop()
        if not (await asyncio.wait([task], timeout=WAIT_S))[0]:
            task.cancel()
        await asyncio.wait([task], timeout=WAIT_S)
    return bool(done)


KINDS = ["sim", "skill", "controller", "perceptor"]


@pytest.mark.parametrize("kind, initialised", [(k, i) for k in KINDS for i in (True, False)] +
                         [("base", None), ("policy", None)])
async def test_a_stop_before_the_task_ran_ends_the_worker(private_redis, kind, initialised):
    """Not initialised, the guard runs the worker's `init` ahead of the start's own steps."""
    tag = uuid.uuid4().hex[:8]
    w = make(kind, private_redis.url, tag)
    if initialised:
        await w.init()
    client = aredis.from_url(private_redis.url)
    try:
        task = asyncio.create_task(w.start())
        await w.stop()  # the start's task has not run yet
        assert await ended(task, w), "the stop before the start's first step was lost"
        assert w._is_running is False
        assert await groups(client, f"in-{tag}") == []  # the loop did not begin
        # A start called after the stop runs as usual, and its stop ends it.
        task = asyncio.create_task(w.start())
        for _ in range(WAIT_S * 100):
            if w._is_running or task.done():
                break
            await asyncio.sleep(0.01)
        assert w._is_running is True, task
        await w.stop()
        assert await ended(task, w)
        assert await groups(client, f"in-{tag}") != []
    finally:
        await client.aclose()


@pytest.mark.parametrize("kind", KINDS + ["base", "policy"])
@pytest.mark.parametrize("server", ["stalled", "refusing"])
async def test_a_stop_while_it_connects_ends_the_worker(private_redis, refused_port, kind, server):
    """The server stays as it is until the start has ended: stalled, the connection's first
    command gets no answer; refusing, the connect is retried for minutes."""
    tag = uuid.uuid4().hex[:8]
    url = private_redis.url if server == "stalled" else f"redis://127.0.0.1:{refused_port}/0"
    w = make(kind, url, tag)
    if server == "stalled":
        private_redis.pause()
    try:
        task = asyncio.create_task(w.start())
        await asyncio.sleep(0.2)
        assert not task.done(), task
        await w.stop()
        assert await ended(task, w), "the stop during the connection was lost"
        assert task.result() is None
        assert w._is_running is False
    finally:
        private_redis.resume()
    client = aredis.from_url(private_redis.url)
    try:
        assert await groups(client, f"in-{tag}") == []
    finally:
        await client.aclose()


@pytest.mark.parametrize("how", ["in the caller's task", "from another thread", "with a cancel"])
async def test_the_stop_of_a_connect_is_its_own(refused_port, how):
    """The stop's end of the connect reaches no further: awaited in the caller's own task, the
    task goes on uncancelled; from another thread, it goes through the worker's loop; a cancel
    of the start's task that comes with it stays a cancel."""
    w = Plain(redis_url=f"redis://127.0.0.1:{refused_port}/0", input_topic="in",
              output_topic="out", consumer_group="g")
    loop = asyncio.get_running_loop()
    if how == "in the caller's task":
        loop.call_later(0.2, lambda: asyncio.ensure_future(w.stop()))
        async with asyncio.timeout(WAIT_S):  # in this task, unlike wait_for
            assert await w.start() is None
        assert asyncio.current_task().cancelling() == 0
        await asyncio.sleep(0.05)  # not cancelled later either
        return
    task = asyncio.create_task(w.start())
    await asyncio.sleep(0.2)
    if how == "from another thread":
        await asyncio.to_thread(asyncio.run, w.stop())
        assert await ended(task, w) and task.result() is None
    else:
        await w.stop()
        task.cancel()
        assert await ended(task, w) and task.cancelled()
    assert w._is_running is False
