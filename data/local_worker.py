"""Sayloom's local transcription worker.

Loads one speech model on MLX (a Whisper or a Parakeet model), keeps it
resident, and answers one JSON request per line of standard input with one JSON
reply per line of standard output. With --once it transcribes a single 16-bit
mono WAV file, prints one result line and exits.

The application writes this file before every start; edits are overwritten.
"""

import json
import argparse
import sys
import wave

import numpy as np
import mlx.core as mx

CACHE_LIMIT_BYTES = 512 * 1024 * 1024
WARMUP_SAMPLES = 16000
LANGUAGE = "en"
COMPRESSION_RATIO_THRESHOLD = 2.4
PCM_SCALE = 32768.0


def _memory_call(name):
    # Older MLX builds keep the memory calls on mlx.core.metal, newer ones on
    # mlx.core itself; some have neither.
    found = getattr(mx, name, None)
    if found is None:
        metal = getattr(mx, "metal", None)
        found = getattr(metal, name, None) if metal is not None else None
    return found


set_cache_limit = _memory_call("set_cache_limit")
clear_cache = _memory_call("clear_cache")
get_cache_memory = _memory_call("get_cache_memory")
get_active_memory = _memory_call("get_active_memory")


def trim_cache():
    if clear_cache is not None:
        clear_cache()


def read_pcm16_wav(path):
    with wave.open(path, "rb") as wav:
        width = wav.getsampwidth()
        channels = wav.getnchannels()
        if width != 2 or channels != 1:
            raise ValueError("expected 16-bit mono, got %d-bit %dch" % (width * 8, channels))
        frames = wav.readframes(wav.getnframes())
    return np.frombuffer(frames, dtype="<i2").astype(np.float32) / PCM_SCALE


class WhisperRuntime:
    def __init__(self, repo):
        import mlx_whisper

        self.mlx_whisper = mlx_whisper
        self.repo = repo

    def decode(self, samples, prompt=None):
        # Every window is decoded on its own (no conditioning on earlier text),
        # so one bad window cannot start a run of repetitions.
        result = self.mlx_whisper.transcribe(
            samples,
            path_or_hf_repo=self.repo,
            language=LANGUAGE,
            condition_on_previous_text=False,
            compression_ratio_threshold=COMPRESSION_RATIO_THRESHOLD,
            initial_prompt=prompt if prompt else None,
        )
        return str(result.get("text", "")).strip()


class ParakeetRuntime:
    def __init__(self, repo):
        import parakeet_mlx
        from parakeet_mlx.audio import get_logmel

        self.model = parakeet_mlx.from_pretrained(repo)
        self.get_logmel = get_logmel

    def decode(self, samples, prompt=None):
        # float32 on purpose: a bfloat16 input doubles the frame width.
        audio = mx.array(samples, dtype=mx.float32)
        mel = self.get_logmel(audio, self.model.preprocessor_config)
        results = self.model.generate(mel)
        return str(results[0].text).strip()


RUNTIMES = {"whisper": WhisperRuntime, "parakeet": ParakeetRuntime}


def error_text(error):
    return "%s: %s" % (type(error).__name__, error)


def write_line(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def run_once(runtime, path):
    try:
        reply = {"text": runtime.decode(read_pcm16_wav(path), None)}
    except Exception as error:
        reply = {"error": error_text(error)}
    write_line(reply)
    return 0


def memory_value(call):
    return call() if call is not None else None


def answer(runtime, line):
    try:
        request = json.loads(line)
        command = request.get("cmd") if isinstance(request, dict) else None
        if command == "shutdown":
            return None
        if command == "stats":
            return {"cacheBytes": memory_value(get_cache_memory), "activeBytes": memory_value(get_active_memory)}
        samples = read_pcm16_wav(request["path"])
        return {"text": runtime.decode(samples, request.get("prompt"))}
    except Exception as error:
        return {"error": error_text(error)}


def serve(runtime):
    runtime.decode(np.zeros(WARMUP_SAMPLES, dtype=np.float32), None)
    trim_cache()
    write_line(
        {
            "ready": True,
            "runtime": runtime.name,
            "model": runtime.repo_id,
            "cacheLimitBytes": CACHE_LIMIT_BYTES if set_cache_limit is not None else None,
            "cacheTrimming": clear_cache is not None,
        }
    )
    for raw in sys.stdin:
        line = raw.strip()
        if not line:
            continue
        reply = answer(runtime, line)
        if reply is None:
            break
        write_line(reply)
        # Released only after the reply is out, so it never adds to the wait.
        trim_cache()
    return 0


def main():
    parser = argparse.ArgumentParser(description="Sayloom local transcription worker")
    parser.add_argument("--model", required=True)
    parser.add_argument("--runtime", choices=sorted(RUNTIMES), default="whisper")
    parser.add_argument("--once")
    args = parser.parse_args()

    if set_cache_limit is not None:
        set_cache_limit(CACHE_LIMIT_BYTES)

    runtime = RUNTIMES[args.runtime](args.model)
    runtime.name = args.runtime
    runtime.repo_id = args.model
    if args.once is not None:
        return run_once(runtime, args.once)
    return serve(runtime)


if __name__ == "__main__":
    sys.exit(main())
