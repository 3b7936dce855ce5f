"""A stop while a packed avatar is unpacked into the cache: Python's KeyboardInterrupt, and a signal to either
command line (or two, one after the other), end the call at once and leave nothing of the unpack in the cache."""

import os
import signal
import struct
import subprocess
import sys
import time
import zlib

import demo
import pytest

from conftest import BUILD, CHILD_PRELOAD, ended_by, python_child, signalled

BIG = 3 << 30  # bytes of the big member: seconds of unpacking, far longer than a stop may take


def deflated_zeros(size):
    """Raw deflate of `size` zero bytes, one segment repeated (each ends in a full flush, so needs no history),
    and their CRC-32."""
    block = 1 << 20
    zeros = bytes(block)
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    segment = c.compress(zeros) + c.flush(zlib.Z_FULL_FLUSH)
    count, rest = divmod(size, block)
    last = zlib.compressobj(9, zlib.DEFLATED, -15)
    crc = 0
    for _ in range(count):
        crc = zlib.crc32(zeros, crc)
    crc = zlib.crc32(bytes(rest), crc)
    return segment * count + last.compress(bytes(rest)) + last.flush(), crc


def write_zip(path, members):
    """A zip archive of (name, method, data as stored, size, crc) entries."""
    out, central = b"", b""
    for name, method, data, size, crc in members:
        name = name.encode()
        fields = struct.pack("<HHHHHIIIHH", 20, 0, method, 0, 0x21, crc, len(data), size, len(name), 0)
        central += b"PK\x01\x02" + struct.pack("<H", 20) + fields + struct.pack("<HHHII", 0, 0, 0, 0, len(out)) + name
        out += b"PK\x03\x04" + fields + name + data
    end = struct.pack("<HHHHIIH", 0, 0, len(members), len(members), len(central), len(out), 0)
    path.write_bytes(out + central + b"PK\x05\x06" + end)
    return str(path)


@pytest.fixture(scope="module")
def big_avatar(tmp_path_factory):
    """A session avatar as a zip of a few MB that unpacks to 3 GiB."""
    manifest = b'{"engine": "vantor2-light"}'
    data, crc = deflated_zeros(BIG)
    return write_zip(tmp_path_factory.mktemp("big") / "big.zip",
                     [("manifest.json", 0, manifest, len(manifest), zlib.crc32(manifest)),
                      ("face/model.bin", 8, data, BIG, crc)])


def wait_for_the_unpack(cache, child):
    """Returns once the child is writing the big member into a temporary folder of the cache."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and child.poll() is None:
        for folder in (cache / "avatars").glob("*.tmp.*"):
            try:
                if (folder / "face" / "model.bin").stat().st_size > 1 << 20:
                    return
            except OSError:
                pass
        time.sleep(0.002)
    child.kill()
    pytest.fail(f"no unpack seen: {child.communicate()[1][-2000:]}")


def left_in(cache):
    return sorted(p.name for p in (cache / "avatars").iterdir() if p.name != ".idx")


OPEN = """
import sys, velmora
try:
    velmora.open(sys.argv[1])
    print("opened", flush=True)
except KeyboardInterrupt:
    print("KeyboardInterrupt", flush=True)
"""


def test_ctrl_c_during_the_unpack_raises_keyboard_interrupt_at_once(big_avatar, tmp_path):
    cache = tmp_path / "cache"
    child = python_child(OPEN, big_avatar, VELMORA_CACHE_DIR=str(cache))
    wait_for_the_unpack(cache, child)
    status, took = signalled(child, signal.SIGINT)
    print(f"Ctrl-C during the unpack to KeyboardInterrupt: {took:.3f} s")
    assert (status, child.stdout.read()) == (0, b"KeyboardInterrupt\n"), child.stderr.read()
    assert took < 1.5, took
    assert left_in(cache) == []


# A signal alone; and a second one 1 ms after the first (a closed terminal's two SIGHUPs, a double Ctrl-C), which
# is part of the same stop.
SEQUENCES = [(signal.SIGINT, None), (signal.SIGTERM, None), (signal.SIGINT, signal.SIGINT),
             (signal.SIGTERM, signal.SIGHUP), (signal.SIGHUP, signal.SIGHUP)]


@pytest.mark.parametrize("sig,then", SEQUENCES,
                         ids=["-".join(signal.Signals(s).name for s in q if s is not None) for q in SEQUENCES])
@pytest.mark.parametrize("program", ["velmora", "python3 -m velmora"])
def test_a_signal_during_the_unpack_ends_the_command_by_it_at_once(program, sig, then, big_avatar, tmp_path):
    cache = tmp_path / "cache"
    audio = tmp_path / "speech.wav"
    demo.write_wav(str(audio), demo.speech_like(1.0))
    command = [str(BUILD / "bin" / "velmora")] if program == "velmora" else [sys.executable, "-m", "velmora"]
    env = dict(os.environ, VELMORA_CACHE_DIR=str(cache), **({"LD_PRELOAD": CHILD_PRELOAD} if CHILD_PRELOAD else {}))
    child = subprocess.Popen(command + ["render", big_avatar, str(audio), "-o", str(tmp_path / "out.mp4")],
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    wait_for_the_unpack(cache, child)
    took = ended_by(child, sig, *([then] if then is not None else []))
    print(f"{program}: {signal.Signals(sig).name} during the unpack to the end: {took:.3f} s")
    said = child.stderr.read()
    assert said == b"velmora: opening the avatar was cancelled\n", said
    assert sorted(p.name for p in tmp_path.iterdir()) == ["cache", "speech.wav"]
    assert left_in(cache) == []
