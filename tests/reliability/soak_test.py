"""A long keep-alive soak: RSS is sampled as the requests go by and must stop growing once the
service has warmed up. bench/soak.sh runs the same soak with a million requests."""

import argparse
import sys
import threading

import hostpulse_harness as hp

CONNECTIONS = 4
SAMPLES = 10
MAX_GROWTH_KIB = 2048  # from the first tenth of the run to its end


def main(binary):
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--requests", type=int, default=hp.env_int("HP_SOAK_REQUESTS", 100000))
    args = parser.parse_args(sys.argv[1:])
    svc = hp.Service(binary, bounded_quarantine=True)
    per_conn_step = args.requests // (CONNECTIONS * SAMPLES)
    barrier = threading.Barrier(CONNECTIONS + 1)
    errors = []

    def client():
        try:
            conn = hp.Conn(timeout=30)
            for _ in range(SAMPLES):
                for _ in range(per_conn_step):
                    hp.check_document(conn.request())
                barrier.wait()  # let the sampler read RSS with every client at the same count
                barrier.wait()
            conn.close()
        except Exception as e:  # noqa: BLE001
            barrier.abort()
            errors.append(f"{type(e).__name__}: {e}")

    threads = [threading.Thread(target=client) for _ in range(CONNECTIONS)]
    for t in threads:
        t.start()
    samples = []
    try:
        for _ in range(SAMPLES):
            barrier.wait()
            samples.append(svc.rss_kib())
            barrier.wait()
    except threading.BrokenBarrierError:
        pass
    for t in threads:
        t.join()
    hp.check(not errors, "; ".join(errors[:5]))
    done = per_conn_step * CONNECTIONS
    hp.log("RSS KiB every %d requests: %s" % (done, " ".join(map(str, samples))))
    growth = samples[-1] - samples[0]
    hp.log(f"{done * SAMPLES} requests; RSS grew {growth} KiB after the first {done}")
    hp.check(growth <= MAX_GROWTH_KIB, f"RSS grew {growth} KiB")
    hp.check(svc.alive(), "service ended")


if __name__ == "__main__":
    hp.run(main, time_limit=600)
