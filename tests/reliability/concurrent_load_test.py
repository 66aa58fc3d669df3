"""Many connections at once: every answer is a whole document, every request gets exactly one
access line, and no stdout line is torn by a concurrent writer."""

import collections
import threading

import hostpulse_harness as hp

CONNECTIONS = hp.env_int("HP_LOAD_CONNECTIONS", 64)
REQUESTS = hp.env_int("HP_LOAD_REQUESTS", 2000)  # per connection


def client(index, start, errors):
    try:
        conn = hp.Conn(timeout=30)
        start.wait()
        # The user agent names the connection, so the access lines can be counted per client.
        agent = [("User-Agent", f"load-{index}")]
        for _ in range(REQUESTS):
            hp.check_document(conn.request(headers=agent))
        conn.close()
    except Exception as e:  # noqa: BLE001 - every client failure is reported
        start.abort()
        errors.append(f"client {index}: {type(e).__name__}: {e}")


def main(binary):
    svc = hp.Service(binary)
    start = threading.Barrier(CONNECTIONS)
    errors = []
    threads = [threading.Thread(target=client, args=(i, start, errors)) for i in range(CONNECTIONS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    hp.check(not errors, "; ".join(errors[:5]))

    total = CONNECTIONS * REQUESTS
    agents = [f"load-{i}".encode() for i in range(CONNECTIONS)]
    # A request's access line is written after its answer: wait for all of them, then for the
    # line of one last request, so that no late line is missed when counting.
    svc.wait_count(b'"user_agent":"load-', total, 60)
    hp.check(hp.Conn().request(headers=[("User-Agent", "last")]).status == 200, "last request")
    hp.check(svc.wait_line(lambda l: b'"user_agent":"last"' in l, 20) is not None,
             "no access line for the last request")
    hp.check(svc.alive(), "service ended")
    svc.stop()

    entries = hp.access_lines(svc.snapshot())
    per_agent = collections.Counter(e["user_agent"] for e in entries)
    hp.check(per_agent["last"] == 1, f"{per_agent['last']} access lines for the last request")
    for a in agents:
        got = per_agent[a.decode()]
        hp.check(got == REQUESTS, f"{a.decode()}: {got} access lines for {REQUESTS} requests")
    hp.check(len(entries) == total + 1, f"{len(entries)} access lines for {total + 1} requests")
    for e in entries:
        hp.check(e["status"] == 200 and e["method"] == "GET" and e["uri"] == "/" and
                 e["error"] == "", f"access line {e}")
    hp.log(f"{total} requests over {CONNECTIONS} connections: all 200, one whole access line each")


if __name__ == "__main__":
    hp.run(main, time_limit=280)
