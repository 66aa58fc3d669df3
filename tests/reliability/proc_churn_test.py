"""Proc files that change under the readers: a copy of the proc files is rewritten in place,
truncated, filled with garbage, removed and put back by another thread while requests run. Every
answer is a document or the 500 of an empty CPU reading, and the process never ends."""

import json
import os
import shutil
import tempfile
import threading
import time

import hostpulse_harness as hp

FILES = ["stat", "meminfo", "loadavg", "net/dev"]
CLIENTS = 4
REQUESTS = hp.env_int("HP_CHURN_REQUESTS", 1500)  # per client
SECONDS = 6                                       # or until then
SERVER_ERROR = b'{"message":"Internal Server Error"}\n'
LABELS = [b"get cpu percent failed: ", b"get uptime failed: ", b"get virtual memory failed: ",
          b"get swap memory failed: ", b"get dist usage failed: ", b"get load avg failed: ",
          b"get io counters failed: "]


def churn(root, originals, stop, counts):
    """Cycles every file through the states a reader may meet, as fast as it can."""
    step = 0
    while not stop.is_set():
        for name in FILES:
            path = os.path.join(root, name)
            data = originals[name]
            action = (step + FILES.index(name)) % 6
            if action == 0:  # rewritten in place: a reader may see it empty or half written
                with open(path, "wb") as f:
                    f.write(data[: len(data) // 2])
                    f.flush()
                    f.write(data[len(data) // 2:])
            elif action == 1:
                open(path, "wb").close()
            elif action == 2:
                with open(path, "wb") as f:
                    f.write(os.urandom(len(data)))
            elif action == 3:
                try:
                    os.remove(path)
                except FileNotFoundError:
                    pass
            elif action == 4:  # a first line cut before its line feed
                with open(path, "wb") as f:
                    f.write(data.split(b"\n", 1)[0][:-3])
            else:  # put back whole, atomically
                tmp = path + ".new"
                with open(tmp, "wb") as f:
                    f.write(data)
                os.replace(tmp, path)
        step += 1
        counts["cycles"] = step


def client(stop, tally, errors):
    try:
        conn = hp.Conn(timeout=30)
        deadline = time.monotonic() + SECONDS
        for _ in range(REQUESTS):
            if time.monotonic() > deadline:
                break
            resp = conn.request()
            if resp.status == 500:
                hp.check(resp.body == SERVER_ERROR, f"500 body {resp.body!r}")
                tally["500"] += 1
            else:
                hp.check_document(resp)
                tally["200"] += 1
        conn.close()
    except Exception as e:  # noqa: BLE001
        errors.append(f"{type(e).__name__}: {e}")


def main(binary):
    root = tempfile.mkdtemp(prefix="hp-churn-")
    try:
        originals = {}
        os.makedirs(os.path.join(root, "net"))
        for name in FILES:
            with open(os.path.join("/proc", name), "rb") as f:
                originals[name] = f.read()
            with open(os.path.join(root, name), "wb") as f:
                f.write(originals[name])
        svc = hp.Service(binary, env={"HOST_PROC": root})

        stop = threading.Event()
        counts = {"cycles": 0}
        tally = {"200": 0, "500": 0}
        errors = []
        mutator = threading.Thread(target=churn, args=(root, originals, stop, counts))
        mutator.start()
        clients = [threading.Thread(target=client, args=(stop, tally, errors))
                   for _ in range(CLIENTS)]
        for t in clients:
            t.start()
        for t in clients:
            t.join()
        stop.set()
        mutator.join()
        hp.check(not errors, "; ".join(errors[:5]))
        hp.check(svc.alive(), "service ended")

        # With the files whole again the service answers documents as before.
        for name in FILES:
            with open(os.path.join(root, name), "wb") as f:
                f.write(originals[name])
        conn = hp.Conn()
        for _ in range(3):
            hp.check_document(conn.request())
        conn.close()
        svc.stop()
        # Every line whole: a reader's failure line, or JSON (access line or recovery record).
        failures = 0
        for l in hp.output_after_listening(svc.snapshot()):
            hp.check(l.endswith(b"\n"), f"torn line {l[:200]!r}")
            if any(l.startswith(label) for label in LABELS):
                failures += 1
                continue
            try:
                json.loads(l)
            except ValueError:
                raise hp.Failure(f"line neither a failure line nor JSON: {l[:300]!r}")
        hp.log(f"{tally['200']} documents and {tally['500']} answers of 500 over "
               f"{counts['cycles']} churn cycles; {failures} reader failure lines")
        hp.check(tally["200"] > 0, "no request was answered with a document")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    hp.run(main, time_limit=120)
