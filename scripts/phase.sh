# Sourced by the build and test scripts: `phase NAME` prints one line when a
# phase ends, with its own length and the time since the outermost script
# started, so a CI log shows where the minutes go. The start time is passed
# down to the scripts it calls through SAYLOOM_PHASE_EPOCH.
export SAYLOOM_PHASE_EPOCH=${SAYLOOM_PHASE_EPOCH:-$EPOCHSECONDS}
sayloom_phase_mark=$EPOCHSECONDS
phase() {
  local now=$EPOCHSECONDS
  echo "phase: $1: $((now - sayloom_phase_mark)) s (at $((now - SAYLOOM_PHASE_EPOCH)) s)"
  sayloom_phase_mark=$now
}
