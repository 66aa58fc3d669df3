"""The binary as built carries Debian's hardening, as every release-type build does: a
position-independent executable, full RELRO with immediate binding, the stack protector and (but
in sanitizer builds, which check every access themselves) fortified libc calls. The package test
checks the same of the shipped binary."""

import shutil

import hostpulse_harness as hp


def main(binary):
    if not shutil.which("readelf"):
        hp.skip("readelf is missing (Debian package binutils)")
    found = hp.hardening(binary)
    if hp.SANITIZER != "none":
        del found["fortified calls"]
    hp.log(", ".join(f"{k}: {'yes' if v else 'NO'}" for k, v in found.items()))
    missing = [k for k, v in found.items() if not v]
    hp.check(not missing, f"{binary} lacks {', '.join(missing)}")


if __name__ == "__main__":
    hp.run(main, time_limit=60, network=False)
