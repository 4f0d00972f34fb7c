"""Stand-in for parakeet_mlx in the local worker's tests: the "model" echoes the
samples it was handed through the log-mel stand-in. SAYLOOM_STUB_FAIL_IMPORT
makes the import fail."""

import math
import os
import types

import numpy as np

if os.environ.get("SAYLOOM_STUB_FAIL_IMPORT"):
    raise ImportError("stub parakeet_mlx refuses to load")


class _Model:
    def __init__(self, repo):
        self.preprocessor_config = {"repo": repo}

    def generate(self, mel):
        samples = mel.audio.values.astype(np.float64)
        rms = math.sqrt(float(np.mean(np.square(samples)))) if samples.size else 0.0
        text = " parakeet samples=%d rms=%.4f dtype=%s repo=%s " % (
            samples.size, rms, getattr(mel.audio.dtype, "__name__", mel.audio.dtype), mel.config["repo"])
        return [types.SimpleNamespace(text=text)]


def from_pretrained(repo):
    return _Model(repo)
