"""Writes the seed corpus of the audio decode fuzz target (audio_corpus/): a few tenths of a second of a tone in
each kind of file the decoder reads, made by the ffmpeg program, and the small odd files that once cost a
render gigabytes or gave the two roads different answers. Run with /usr/bin/python3 from any folder; the files
are committed, so the tests need neither Python nor this script.
"""

import math
import os
import struct
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "audio_corpus")

# name: (ffmpeg output options, rate, channels); each file holds 0.1 s of a tone.
KINDS = {
    "tone.wav": (["-c:a", "pcm_s16le"], 8000, 1),
    "tone.w64": (["-c:a", "pcm_s16le", "-f", "w64"], 8000, 1),
    "tone_rf64.wav": (["-c:a", "pcm_s24le", "-rf64", "always"], 8000, 2),
    "tone.aiff": (["-c:a", "pcm_s16be"], 8000, 1),
    "tone.caf": (["-c:a", "pcm_s16le"], 8000, 1),
    "tone.au": (["-c:a", "pcm_mulaw"], 8000, 1),
    "tone.mp3": (["-c:a", "libmp3lame", "-b:a", "32k"], 22050, 1),
    "tone.flac": (["-c:a", "flac"], 16000, 1),
    "tone.ogg": (["-c:a", "libvorbis"], 16000, 1),
    "tone.opus": (["-c:a", "libopus", "-b:a", "16k"], 48000, 1),
    "tone.m4a": (["-c:a", "aac", "-b:a", "32k"], 16000, 1),
    "tone.aac": (["-c:a", "aac", "-b:a", "32k", "-f", "adts"], 16000, 1),
    "tone.mka": (["-c:a", "pcm_s16le"], 8000, 1),
    "tone.ac3": (["-c:a", "ac3", "-b:a", "64k"], 48000, 1),
    "tone.wv": (["-c:a", "wavpack"], 8000, 1),
    "tone.tta": (["-c:a", "tta"], 8000, 1),
    "tone.ts": (["-c:a", "mp2", "-b:a", "64k"], 32000, 1),
    "tone.flv": (["-c:a", "pcm_s16le"], 11025, 1),
    "tone.avi": (["-c:a", "pcm_s16le"], 8000, 1),
    "tone.wma": (["-c:a", "wmav2", "-b:a", "32k"], 16000, 1),
}


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", *args], check=True)


def tone(path, options, rate, channels, seconds=0.1):
    ffmpeg("-f", "lavfi", "-i", f"sine=frequency=440:sample_rate={rate}:duration={seconds}", "-ac", str(channels),
           *options, path)


def le32(v):
    return struct.pack("<I", v)


def wav_header(rate, channels, bits, data_bytes, align=None):
    align = align or channels * bits // 8
    return (b"RIFF" + le32(min(data_bytes + 36, 0xFFFFFFFF)) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, channels, rate, rate * align, align, bits) + b"data" + le32(data_bytes))


def odd_files():
    pcm = b"".join(struct.pack("<h", int(8000 * math.sin(i * 0.07))) for i in range(800))
    files = {
        # A LIST chunk that declares 2.9 GB and an INFO tag that runs past the end: the libraries allocated and
        # zeroed 2 GB for it.
        "list_past_end.wav": bytes.fromhex(
            "52494646c625000057415645666d74201000000001000100803e0000007d0000020010004c4953541a0000b0494e464f"
            "495346540e0000004c61766635392e32372e313030006461746180bdf876fa44fc1efe0000e101bb0389054307e30863"
            "0abf0bf10cf50dc70e650fcdf6b0f470f35df279f1c9f050f00ef004f0fc"),
        # 16-bit mono whose block align says 3.
        "align3.wav": wav_header(16000, 1, 16, len(pcm), align=3) + pcm,
        # RF64 whose ds64 says 100 bytes.
        "ds64_100.wav": (b"RF64" + le32(0xFFFFFFFF) + b"WAVE" + b"ds64" +
                         struct.pack("<IQQQI", 28, len(pcm) + 80, 100, 16, 0) +
                         b"fmt " + struct.pack("<IHHIIHH", 16, 1, 2, 48000, 288000, 6, 24) + b"data" +
                         le32(0xFFFFFFFF) + pcm),
        # A plain M3U playlist.
        "plain.m3u8": b"#EXTM3U\n#EXTINF:1,Tone\ntone.wav\n",
    }
    with tempfile.TemporaryDirectory() as tmp:
        # MP3 frames at 8 kHz, then at 48 kHz.
        joined = b""
        for rate in (8000, 48000):
            part = os.path.join(tmp, "part.mp3")
            tone(part, ["-c:a", "libmp3lame", "-b:a", "32k"], rate, 1)
            joined += open(part, "rb").read()
        files["rates_8k_48k.mp3"] = joined
    return files


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, (options, rate, channels) in KINDS.items():
        tone(os.path.join(OUT, name), options, rate, channels)
    for name, data in odd_files().items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
