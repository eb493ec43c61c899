#!/usr/bin/env bash
# The README's batch recipes, run as written: the Slurm job array on a
# one-node Slurm cluster started here (munged, slurmctld and slurmd on
# localhost, configured and stopped by this script), and GNU parallel on this
# machine. Every result must equal a plain local run's; a task cancelled
# midway leaves no partial file; submitted again, the array (and parallel
# with --resume) enhances only what is missing.
# Usage: batch_cluster.sh larimo-binary
set -euo pipefail
larimo="$(realpath "$1")"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/servers.sh"
trap 'echo "FAIL: command at line $LINENO" >&2' ERR

# The recipes as the README gives them: the indented block after a line
# that starts with $1.
recipe() {
    awk -v start="$1" 'index($0, start) == 1 { on = 1; next }
        on && /^    / { sub(/^    /, ""); print; seen = 1; next }
        on && seen && NF { exit }' "$here/../README.md"
}

mkdir -p "$work/bin" "$work/batch"
ln -s "$larimo" "$work/bin/larimo"
export PATH="$work/bin:$PATH"
cd "$work/batch"

# A handful of short recordings, and a longer one that is still being
# enhanced when its task is cancelled.
espeak-ng -s 150 -w speech.wav "Welcome back to the show. Today we talk about recording voices at home."
sox speech.wav voice.wav norm -6
sox voice.wav -r 48000 -c 2 -b 16 one.wav pad 0.3 0.3
sox voice.wav -r 44100 -c 1 two.flac pad 0.5 0.2
sox voice.wav -r 48000 -c 1 "three and a half.wav" pad 0.2 0.6
sox voice.wav -r 22050 -c 2 four.ogg pad 0.4 0.4
sox voice.wav -r 48000 -c 2 long.wav repeat 40
printf '%s\n' one.wav two.flac "three and a half.wav" four.ogg >files.txt
rm speech.wav voice.wav

# What a plain local run makes of each.
while read -r f; do larimo --quiet --out-dir local "$f" >/dev/null; done <files.txt

same_as_local() {  # same_as_local FOLDER: one result per listed file, each equal to the local run's
    while read -r f; do
        local name="${f%.*}_LARIMO.wav"
        cmp -s "$1/$name" "local/$name" || fail "$1/$name differs from the local run's result"
    done <files.txt
}

snapshot() {  # name, modification time and inode of each file in FOLDER
    for f in "$1"/*; do stat -c '%n %Y %i' "$f"; done
}

no_partials() {  # nothing but whole results in FOLDER
    [ -z "$(find "$1" -name '.*' -o -name '*.part' | head -1)" ] || fail "a partial file was left in $1: $(ls -A "$1")"
}

# --- Slurm ---------------------------------------------------------------------------
dd if=/dev/urandom of="$work/munge.key" bs=1024 count=1 status=none
chmod 400 "$work/munge.key"
mkdir -p "$work/munge" "$work/slurm/state" "$work/slurm/spool"
munged --force --key-file="$work/munge.key" --socket="$work/munge/socket" \
    --pid-file="$work/munge/pid" --log-file="$work/munge/log" --seed-file="$work/munge/seed"
pids+=("$(cat "$work/munge/pid")")

host="$(hostname -s)"
ports="$(awk -v p=$$ 'BEGIN { print 20000 + (p % 20000) }')"
cat >"$work/slurm/slurm.conf" <<EOF
ClusterName=larimo-test
SlurmctldHost=$host
SlurmctldPort=$ports
SlurmdPort=$((ports + 1))
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$work/munge/socket
CredType=cred/munge
StateSaveLocation=$work/slurm/state
SlurmdSpoolDir=$work/slurm/spool
SlurmctldPidFile=$work/slurm/slurmctld.pid
SlurmdPidFile=$work/slurm/slurmd.pid
SlurmctldLogFile=$work/slurm/slurmctld.log
SlurmdLogFile=$work/slurm/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
ReturnToService=2
MpiDefault=none
NodeName=$host CPUs=$(nproc) State=UNKNOWN
PartitionName=test Nodes=$host Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF="$work/slurm/slurm.conf"
slurmctld -D -i >/dev/null 2>&1 &
pids+=($!)
slurmd -D -N "$host" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 200); do sinfo -h -o %t 2>/dev/null | grep -qx idle && break; sleep 0.1; done
sinfo -h -o %t | grep -qx idle || fail "the Slurm node did not come up: $(tail -5 "$work/slurm/slurmctld.log" "$work/slurm/slurmd.log")"

recipe "With a Slurm job array" >job.sh
grep -q 'SLURM_ARRAY_TASK_ID' job.sh || fail "no Slurm recipe in the README"

# The array over the files, all at once; then the results are the local run's.
sbatch --wait --array=1-4 --output="$work/slurm/task-%a.out" job.sh >/dev/null \
    || fail "the array failed: $(cat "$work"/slurm/task-*.out)"
same_as_local results
no_partials results

# A task cancelled while it enhances leaves nothing.
printf 'long.wav\n' >files.txt
job="$(sbatch --parsable --array=1-1 --output="$work/slurm/long.out" job.sh)"
for _ in $(seq 300); do [ "$(squeue -h -j "$job" -o %T 2>/dev/null)" = RUNNING ] && break; sleep 0.05; done
sleep 0.5
scancel --full "$job"
for _ in $(seq 200); do [ -z "$(squeue -h -j "$job" 2>/dev/null)" ] && break; sleep 0.05; done
[ ! -e results/long_LARIMO.wav ] || fail "the cancelled task left a result"
no_partials results

# Submitted again over every file: only the missing one is enhanced.
printf '%s\n' one.wav two.flac "three and a half.wav" four.ogg long.wav >files.txt
snapshot results >before.txt
sbatch --wait --array=1-5 --output="$work/slurm/again-%a.out" job.sh >/dev/null \
    || fail "the second array failed: $(cat "$work"/slurm/again-*.out)"
[ -s results/long_LARIMO.wav ] || fail "the second array did not enhance the missing file"
snapshot results | grep -v '^results/long_LARIMO.wav ' | cmp -s - before.txt || fail "the second array enhanced files again"
larimo --quiet --out-dir local long.wav >/dev/null
same_as_local results
no_partials results

# --- GNU parallel ---------------------------------------------------------------------
mkdir -p ../parallel/recordings
cd ../parallel
grep '\.wav$' ../batch/files.txt >files.txt  # the recipe takes recordings/*.wav
while read -r f; do ln -s "$work/batch/$f" "recordings/$f"; done <files.txt
recipe "On one machine with GNU parallel" >parallel.sh
grep -q -- '--joblog' parallel.sh && grep -q -- '--resume' parallel.sh || fail "no GNU parallel recipe with --joblog and --resume in the README"

# Stopped (TERM to parallel and its jobs) while the long file is enhanced:
# nothing partial; run again, it finishes the rest.
setsid bash parallel.sh >/dev/null 2>&1 &
runner=$!
for _ in $(seq 400); do pgrep -f '^larimo .*long\.wav' >/dev/null && break; sleep 0.05; done
pgrep -f '^larimo .*long\.wav' >/dev/null || fail "parallel did not start the long file"
sleep 0.5
kill -TERM -- -"$runner"
for _ in $(seq 200); do pgrep -g "$runner" >/dev/null || break; sleep 0.05; done
! pgrep -g "$runner" >/dev/null || fail "parallel and its jobs did not stop"
[ ! -e results/long_LARIMO.wav ] || fail "the interrupted run left a result for the long file"
no_partials results
bash parallel.sh >/dev/null 2>&1 || fail "the resumed run failed: $(cat larimo-jobs.log)"
ln -s ../batch/local local
same_as_local results
no_partials results
echo "ok: Slurm array and GNU parallel"
