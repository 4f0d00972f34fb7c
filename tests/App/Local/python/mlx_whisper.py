"""Stand-in for mlx_whisper in the local worker's tests: echoes what it was
given instead of decoding. SAYLOOM_STUB_FAIL_IMPORT makes the import fail; a
clip of exactly three samples, or of a length listed in
SAYLOOM_STUB_FAIL_ON_SAMPLES, makes the decoder fail; a clip of the length in
SAYLOOM_STUB_EXIT_ON_SAMPLES ends the process with status 3."""

import math
import os

import numpy as np

if os.environ.get("SAYLOOM_STUB_FAIL_IMPORT"):
    raise ImportError("stub mlx_whisper refuses to load")


def transcribe(audio, path_or_hf_repo=None, language=None, condition_on_previous_text=True,
               compression_ratio_threshold=None, initial_prompt=None):
    samples = np.asarray(audio)
    refused = [int(n) for n in os.environ.get("SAYLOOM_STUB_FAIL_ON_SAMPLES", "").split(",") if n]
    if samples.size == 3 or samples.size in refused:
        raise RuntimeError("stub decoder refused %d samples" % samples.size)
    if str(samples.size) == os.environ.get("SAYLOOM_STUB_EXIT_ON_SAMPLES"):
        os._exit(3)
    rms = math.sqrt(float(np.mean(np.square(samples, dtype=np.float64)))) if samples.size else 0.0
    text = " whisper samples=%d rms=%.4f dtype=%s repo=%s language=%s condition=%s ratio=%s prompt=%s \n" % (
        samples.size, rms, samples.dtype, path_or_hf_repo, language, condition_on_previous_text,
        compression_ratio_threshold, initial_prompt)
    return {"text": text, "segments": []}
