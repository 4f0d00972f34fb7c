#!/usr/bin/env python3
"""Start-up, idle memory and IPC round trips of the application beside their
floors, on a private X display and session bus, in one run.

Each round starts the minimal Qt tray program and the application, each in a
fresh home, with a private sound server whose default input is a virtual
microphone (as a user's desktop has one: without it the application sits in
its microphone alert), and times from the start of the process until its IPC socket
exists, and the CPU time its threads have run by then (which, unlike the
wall time, hardly moves with the machine's load); after IDLE seconds it reads
the resident size. Then, with the
application still running, ipc-round-trips makes REQUESTS `status` exchanges
with it, one connection each, and the same number with the bare C echo.
Prints the medians over the rounds and the ratios application / floor (also
of the shared libraries each has mapped when idle), each round's start-up
and memory ratio (after one uncounted round that warms the page cache), and
the CPU time each server spent per request (all its threads), which unlike the
wall times hardly moves with the machine's load.

Usage: app_bench.py <bin folder>"""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

bin_folder = sys.argv[1]
rounds = int(os.environ.get("ROUNDS", "7"))
requests = int(os.environ.get("REQUESTS", "2000"))
idle = float(os.environ.get("IDLE", "3"))
status_line = '{"command":"status","id":"00000000-0000-0000-0000-000000000001","params":{}}'


def start_with_fd(command):
    """Starts a peer that writes its address on a pipe; gives it and the address."""
    read_end, write_end = os.pipe()
    process = subprocess.Popen([c.replace("FD", str(write_end)) for c in command], pass_fds=[write_end],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as pipe:
        address = pipe.readline().strip()
    if not address:
        sys.exit(f"{command[0]} did not start")
    return process, address


def resident_kb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def mapped_libraries(pid):
    """How many shared libraries the process has mapped."""
    paths = set()
    with open(f"/proc/{pid}/maps") as maps:
        for line in maps:
            fields = line.split(maxsplit=5)
            if len(fields) == 6 and ".so" in os.path.basename(fields[5]):
                paths.add(fields[5].strip())
    return len(paths)


def cpu_ns(pid):
    """The CPU time all threads of a process have run, from the scheduler's
    own count: unlike wall times it hardly moves with the machine's load."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as stat:
                total += int(stat.read().split()[0])
        except FileNotFoundError:
            pass
    return total


def round_trips(socket, pid):
    """p50 and p99 in microseconds, and the server's CPU microseconds per request."""
    before = cpu_ns(pid)
    out = subprocess.run([os.path.join(bin_folder, "ipc-round-trips"), socket, str(requests), status_line],
                         capture_output=True, text=True, check=True).stdout.split()
    # The client's 50 unmeasured exchanges count here too.
    return float(out[1]), float(out[3]), (cpu_ns(pid) - before) / 1000 / (requests + 50)


def start_and_wait(command, env, socket):
    begin = time.monotonic()
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not os.path.exists(socket):
        if process.poll() is not None:
            sys.exit(f"{command[0]} ended before its socket existed")
        if time.monotonic() - begin > 60:
            sys.exit(f"{command[0]}: no socket within 60 s")
        time.sleep(0.0005)
    return process, (time.monotonic() - begin) * 1000, cpu_ns(process.pid) / 1e6


def start_sound_server(folder):
    """A private PulseAudio server with a silent virtual microphone as the
    default input; gives the process and the variables its clients need."""
    os.makedirs(os.path.join(folder, "runtime"))
    os.makedirs(os.path.join(folder, "state"))
    native = os.path.join(folder, "native")
    script = os.path.join(folder, "daemon.pa")
    with open(script, "w") as f:
        f.write(f"load-module module-native-protocol-unix socket={native} auth-anonymous=1\n"
                "load-module module-null-sink sink_name=bench_sink\n"
                "load-module module-remap-source source_name=bench_mic master=bench_sink.monitor\n"
                "set-default-source bench_mic\n")
    env = {"PATH": os.environ["PATH"], "HOME": folder, "PULSE_RUNTIME_PATH": os.path.join(folder, "runtime"),
           "PULSE_STATE_PATH": os.path.join(folder, "state")}
    process = subprocess.Popen(["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", f"--file={script}",
                                "--use-pid-file=no", "--disable-shm=yes", "--log-target=stderr"],
                               env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    begin = time.monotonic()
    while not os.path.exists(native):
        if process.poll() is not None or time.monotonic() - begin > 15:
            sys.exit("pulseaudio did not start")
        time.sleep(0.01)
    return process, {"PULSE_SERVER": f"unix:{native}", "PULSE_RUNTIME_PATH": env["PULSE_RUNTIME_PATH"],
                     "PULSE_STATE_PATH": env["PULSE_STATE_PATH"]}


def stop(process):
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


xvfb, display = start_with_fd(["Xvfb", "-displayfd", "FD", "-nolisten", "tcp", "-screen", "0", "1280x800x24"])
bus, bus_address = start_with_fd(["dbus-daemon", "--session", "--nofork", "--print-address=FD"])
work = tempfile.mkdtemp(prefix="sayloom-app-bench-")
sound, sound_env = start_sound_server(os.path.join(work, "pulse"))
figures = {"minimal": {"start": [], "start cpu": [], "rss": [], "libraries": []},
           "app": {"start": [], "start cpu": [], "rss": [], "libraries": [], "p50": [], "p99": [], "cpu": []},
           "echo": {"p50": [], "p99": [], "cpu": []}}
echo = None
try:
    echo_socket = os.path.join(work, "echo.sock")
    echo = subprocess.Popen([os.path.join(bin_folder, "ipc-echo"), echo_socket], stdout=subprocess.DEVNULL)
    while not os.path.exists(echo_socket):
        time.sleep(0.001)
    # Round -1 warms the page cache for both programs and is not counted: the
    # application's own libraries were otherwise read from disk in the first
    # round only, while the floor's Qt libraries were warm already.
    for n in range(-1, rounds):
        for name in ["minimal", "app"]:
            home = os.path.join(work, f"{name}-{n}")
            os.makedirs(home, mode=0o700)
            support = os.path.join(home, "support")
            env = {"PATH": os.environ["PATH"], "HOME": home, "DISPLAY": f":{display}",
                   "DBUS_SESSION_BUS_ADDRESS": bus_address, "XDG_RUNTIME_DIR": home,
                   "XDG_CONFIG_HOME": os.path.join(home, ".config"), "XDG_DATA_HOME": os.path.join(home, ".local/share"),
                   "SAYLOOM_APP_SUPPORT_DIR": support, "QT_QPA_PLATFORM": "xcb", **sound_env}
            # Past onboarding, as a user's every later start is: the socket
            # opens once the application is set up.
            preferences = os.path.join(env["XDG_CONFIG_HOME"], "sayloom", "preferences")
            os.makedirs(preferences)
            with open(os.path.join(preferences, "com.tollivar.Sayloom.json"), "w") as f:
                f.write('{"hasCompletedOnboarding": true}')
            if name == "minimal":
                socket = os.path.join(home, "tray.sock")
                command = [os.path.join(bin_folder, "MinimalTray"), socket]
            else:
                socket = os.path.join(support, "ipc.sock")
                command = [os.path.join(bin_folder, "Sayloom")]
            process, ms, cpu_ms = start_and_wait(command, env, socket)
            if n < 0:
                stop(process)
                continue
            figures[name]["start"].append(ms)
            figures[name]["start cpu"].append(cpu_ms)
            time.sleep(idle)
            figures[name]["rss"].append(resident_kb(process.pid) / 1000)
            figures[name]["libraries"].append(mapped_libraries(process.pid))
            if name == "app":
                for who, where, pid in [("app", socket, process.pid), ("echo", echo_socket, echo.pid)]:
                    p50, p99, cpu = round_trips(where, pid)
                    figures[who]["p50"].append(p50)
                    figures[who]["p99"].append(p99)
                    figures[who]["cpu"].append(cpu)
            stop(process)
finally:
    if echo:
        stop(echo)
    stop(sound)
    stop(bus)
    stop(xvfb)
    shutil.rmtree(work, ignore_errors=True)

med = {name: {k: statistics.median(v) for k, v in f.items()} for name, f in figures.items()}
print(f"{'work':<44} {'application':>12} {'floor':>10} {'ratio':>7}")
rows = [("start until the IPC socket exists, ms", med["app"]["start"], med["minimal"]["start"]),
        ("CPU time until the IPC socket exists, ms", med["app"]["start cpu"], med["minimal"]["start cpu"]),
        ("resident memory idle after start, MB", med["app"]["rss"], med["minimal"]["rss"]),
        ("shared libraries mapped idle after start", med["app"]["libraries"], med["minimal"]["libraries"]),
        (f"IPC status round trip p50, us ({requests})", med["app"]["p50"], med["echo"]["p50"]),
        (f"IPC status round trip p99, us ({requests})", med["app"]["p99"], med["echo"]["p99"]),
        ("IPC server CPU per request, us", med["app"]["cpu"], med["echo"]["cpu"])]
for label, ours, floor in rows:
    print(f"{label:<44} {ours:>12.1f} {floor:>10.1f} {ours / floor:>7.2f}")
print("floors: a minimal Qt Widgets tray program with a Unix socket; a bare C Unix-socket line echo")
for label, key in [("start-up ratio in each round", "start"), ("start-up CPU ratio in each round", "start cpu"),
                   ("memory ratio in each round", "rss")]:
    ratios = [ours / floor for ours, floor in zip(figures["app"][key], figures["minimal"][key])]
    print(f"{label}: " + " ".join(f"{r:.2f}" for r in ratios))
