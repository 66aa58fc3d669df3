"""The DaemonSet is valid YAML and keeps the settings the service needs in a pod: the host's
/proc, /sys and / read-only at /host/proc, /host/sys and /host/root named by HOST_PROC, HOST_SYS
and HOST_ROOT, the host's network, port 1323, and a non-root, read-only container.

Usage: daemonset_test.py <packaging dir>"""

import os

import hostpulse_harness as hp

try:
    import yaml
except ImportError:
    hp.skip("python3-yaml is missing")


def main(packaging_dir):
    path = os.path.join(packaging_dir, "daemonset.yaml")
    docs = [d for d in yaml.safe_load_all(open(path)) if d]
    ds = [d for d in docs if d.get("kind") == "DaemonSet"]
    if len(ds) != 1:
        hp.fail(f"{path}: want one DaemonSet, have kinds {[d.get('kind') for d in docs]}")
    body = ds[0]["spec"]  # the key Kubernetes gives an object's desired state
    template = body["template"]
    pod = template["spec"]
    labels = template["metadata"]["labels"]
    if any(labels.get(k) != v for k, v in body["selector"]["matchLabels"].items()):
        hp.fail("the selector does not match the pod labels")
    if pod.get("hostNetwork") is not True:
        hp.fail("hostNetwork must be true, or the network totals are the pod's own")

    volumes = {v["name"]: v for v in pod["volumes"]}
    (c,) = [c for c in pod["containers"] if c["name"] == "hostpulse"]
    env = {e["name"]: e.get("value") for e in c.get("env", [])}
    mounts = {m["mountPath"]: m for m in c["volumeMounts"]}
    for var, at, host in (("HOST_PROC", "/host/proc", "/proc"), ("HOST_SYS", "/host/sys", "/sys"),
                          ("HOST_ROOT", "/host/root", "/")):
        if env.get(var) != at:
            hp.fail(f"{var} is {env.get(var)!r}, want {at}")
        m = mounts.get(at)
        if not m or m.get("readOnly") is not True:
            hp.fail(f"{at} must be mounted read-only")
        if volumes[m["name"]].get("hostPath", {}).get("path") != host:
            hp.fail(f"{at} must be the host's {host}")
    if mounts["/host/root"].get("mountPropagation") != "HostToContainer":
        hp.fail("/host/root must see the host's later mounts (mountPropagation HostToContainer)")
    if not any(p.get("containerPort") == 1323 for p in c.get("ports", [])):
        hp.fail("container port 1323 missing")

    sc = dict(pod.get("securityContext", {}), **c.get("securityContext", {}))
    want = {"runAsNonRoot": True, "readOnlyRootFilesystem": True,
            "allowPrivilegeEscalation": False}
    for k, v in want.items():
        if sc.get(k) != v:
            hp.fail(f"securityContext {k} is {sc.get(k)!r}, want {v!r}")
    if not sc.get("runAsUser"):
        hp.fail("runAsUser must name a non-zero user")
    notes = template["metadata"].get("annotations", {})
    want = {"prometheus.io/scrape": "true", "prometheus.io/port": "1323",
            "prometheus.io/path": "/metrics"}
    if any(notes.get(k) != v for k, v in want.items()):
        hp.fail(f"the pod's scrape annotations are {notes}, want {want}")
    hp.log("daemonset.yaml keeps HOST_PROC, HOST_SYS, HOST_ROOT, hostNetwork and a non-root "
           "read-only container")


if __name__ == "__main__":
    hp.run(main, time_limit=50, args=("packaging dir",), network=False)
