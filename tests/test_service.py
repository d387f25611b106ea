import concurrent.futures
import multiprocessing
import os
import signal
import threading
import time

import pytest

from orvane.service import (ProcessPoolExecutor, Service, ThreadPoolExecutor, interupt_handler,
                            register)


class Compiler(Service):
    def execute(self, instruction={}):
        return "done"


@pytest.mark.parametrize("args", [(), ("None", 8), ("Nope", 8), ("register", 8), ("interupt_handler", 8),
                                  ("Service", 8), ("ThreadPoolExecutor", -1)])
def test_without_a_usable_pool_the_service_announces_no_workers(args, capsys):
    service = Compiler(*args)
    assert service.executor is None and service.finished is False
    assert repr(service) == "Compiler"
    assert capsys.readouterr().out.endswith(" Compiler[0] is ready!\n")
    assert service.shutdown() is None
    assert capsys.readouterr().out == ""


def test_thread_pool_waits_for_running_work_and_drops_queued_work(capsys):
    service = Compiler("ThreadPoolExecutor", 1)
    pool = service.executor
    assert type(pool) is ThreadPoolExecutor and isinstance(pool, concurrent.futures.ThreadPoolExecutor)
    assert pool._max_workers == 1 and "Compiler[1] is ready!" in capsys.readouterr().out
    release = threading.Event()
    running = pool.submit(lambda: (release.wait(5), threading.current_thread().name)[1])
    queued = pool.submit(lambda: "never")
    threading.Timer(0.1, release.set).start()
    service.shutdown(wait=True)
    assert running.done() and running.result().startswith("Compiler")
    assert queued.cancelled()
    assert capsys.readouterr().out.endswith(" Shutting down the Compiler\n")


def test_process_pool_runs_work_in_other_processes():
    service = Compiler("ProcessPoolExecutor", 2.0)
    try:
        assert type(service.executor) is ProcessPoolExecutor and service.executor._max_workers == 2
        assert service.executor.submit(os.getpid).result(timeout=30) != os.getpid()
    finally:
        service.shutdown()


def interruptible_worker(ready):
    register("Worker")
    ready.set()
    time.sleep(30)


def test_an_interrupt_ends_a_registered_process_with_status_zero(reap):
    ready = multiprocessing.Event()
    worker = multiprocessing.Process(target=interruptible_worker, args=(ready,))
    worker.start()
    reap(worker)
    assert ready.wait(10)
    os.kill(worker.pid, signal.SIGINT)
    worker.join(10)
    assert worker.exitcode == 0
    with pytest.raises(SystemExit) as caught:
        interupt_handler(signal.SIGINT, None)
    assert caught.value.code == 0


def test_only_subclasses_with_execute_can_be_made():
    with pytest.raises(TypeError, match="abstract"):
        Service()
    with pytest.raises(TypeError, match="abstract"):
        type("Partial", (Service,), {})()
    assert Service.execute.__doc__ == "Do the work here" and Compiler().execute() == "done"


def test_start_records_the_pid_under_proc_sub_sub(capsys):
    service = Compiler()
    service.pid = 4321
    instruction = {"proc": {"sub": {}}}
    assert service.start(instruction) is None
    assert instruction == {"proc": {"sub": {"sub": {"Compiler": 4321}}}}
    assert capsys.readouterr().out.endswith(" Start Compiler\n")
    with pytest.raises(KeyError, match="sub"):
        service.start()


@pytest.mark.parametrize("call, message", [
    (lambda: Compiler(None), "Argument 'executor' has incorrect type (expected str, got NoneType)"),
    (lambda: Compiler("ThreadPoolExecutor", "4"), "Argument 'max_workers' has incorrect type (expected int, got str)"),
    (lambda: Compiler().start([]), "Argument 'instruction' has incorrect type (expected dict, got list)"),
    (lambda: ThreadPoolExecutor(2, 3), "Argument 'name' has incorrect type (expected str, got int)"),
    (lambda: register(1), "Argument 'name' has incorrect type (expected str, got int)"),
])
def test_wrong_kinds_are_refused(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message
