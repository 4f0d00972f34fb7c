"""Stand-in for mlx.core in the local worker's tests.

SAYLOOM_STUB_MLX_MEMORY says where the memory calls live: "module" (on
mlx.core itself, the default), "metal" (on mlx.core.metal), "none", or
"limit-only" (set_cache_limit on the module and nothing else).

SAYLOOM_STUB_HOLD_LOAD_UNTIL names a file: the import writes the same name
with ".loading" appended and waits until the named file exists, as a worker
does while it loads a model.

The counters make the worker's use of them visible through its "stats"
request: get_cache_memory answers the limit that was set, get_active_memory
how many times the cache was cleared.
"""

import os
import time
import types

import numpy as np

float32 = np.float32
bfloat16 = "bfloat16"

_state = {"limit": 0, "clears": 0}


def _set_cache_limit(limit):
    _state["limit"] = limit
    return 0


def _clear_cache():
    _state["clears"] += 1


def _get_cache_memory():
    return _state["limit"]


def _get_active_memory():
    return _state["clears"]


class StubArray:
    def __init__(self, values, dtype):
        self.values = np.asarray(values)
        self.dtype = dtype


def array(values, dtype=None):
    return StubArray(values, dtype)


_calls = {
    "set_cache_limit": _set_cache_limit,
    "clear_cache": _clear_cache,
    "get_cache_memory": _get_cache_memory,
    "get_active_memory": _get_active_memory,
}

_where = os.environ.get("SAYLOOM_STUB_MLX_MEMORY", "module")
if _where == "module":
    globals().update(_calls)
elif _where == "metal":
    metal = types.SimpleNamespace(**_calls)
elif _where == "limit-only":
    set_cache_limit = _set_cache_limit

_gate = os.environ.get("SAYLOOM_STUB_HOLD_LOAD_UNTIL")
if _gate:
    with open(_gate + ".loading", "w"):
        pass
    # A safety net for a broken test, not a measurement.
    for _ in range(6000):
        if os.path.exists(_gate):
            break
        time.sleep(0.01)
