#!/usr/bin/env bash
# A Slurm job array on a single-node cluster of our own: its configuration,
# state, spool and munge key in a folder under the build tree, its own ports,
# started here and stopped at the end. The array runs a suite of generated
# scenarios in 8 shards (each shard from its SLURM_ARRAY_TASK_ID); their
# tables and JUnit files, merged, must equal the same suite run in one
# process, wall times apart.
#
#   slurm_array_test.sh HALYARD_EMU HALYARD_MERGE IMAGE WORK_DIR [SCENARIOS] [TASKS]
#
# Exit 77 (skipped, with the reason) where a cluster cannot run here: not
# root, Slurm or munge missing, or no free ports.
set -euo pipefail
emu=$(realpath "$1") merge=$(realpath "$2") image=$(realpath "$3") work=$4 scenarios=${5:-200} tasks=${6:-8}

skip() { echo "SKIPPED: $*"; exit 77; }
[[ $(id -u) -eq 0 ]] || skip "slurmd runs jobs as their user and must be root here (running as $(id -un))"
for tool in munged slurmctld slurmd sbatch sinfo scontrol; do
  command -v "$tool" > /dev/null || skip "$tool is not installed (scripts/setup.sh installs slurm-wlm and munge)"
done

port_free() { ! (exec 3<> "/dev/tcp/127.0.0.1/$1") 2> /dev/null; }
ctld_port=""
for candidate in 16817 26817 36817 46817; do
  if port_free "$candidate" && port_free $((candidate + 1)); then ctld_port=$candidate; break; fi
done
[[ -n $ctld_port ]] || skip "no free pair of ports for slurmctld and slurmd"
slurmd_port=$((ctld_port + 1))

rm -rf "$work" && mkdir -p "$work"/{state,spool,log,munge,scenarios,shards,one}
work=$(cd "$work" && pwd)
chmod 711 "$work" "$work/munge"
head -c 1024 /dev/urandom > "$work/munge/munge.key"
chmod 400 "$work/munge/munge.key"
node=$(hostname -s)

cleanup() {
  set +e
  SLURM_CONF=$work/slurm.conf scontrol shutdown > /dev/null 2>&1
  for pid_file in "$work/slurmd.pid" "$work/slurmctld.pid" "$work/munge/munged.pid"; do
    pid=$(cat "$pid_file" 2> /dev/null) && kill "$pid" 2> /dev/null
  done
}
trap cleanup EXIT

munged --socket="$work/munge/munge.sock" --key-file="$work/munge/munge.key" --log-file="$work/log/munged.log" \
  --pid-file="$work/munge/munged.pid" --seed-file="$work/munge/seed" --force

cat > "$work/slurm.conf" << CONF
ClusterName=halyard
SlurmctldHost=$node
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$work/munge/munge.sock
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/log/slurmctld.log
SlurmdLogFile=$work/log/slurmd.log
PlugStackConfig=$work/plugstack.conf
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
MpiDefault=none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
MaxArraySize=10001
NodeName=$node CPUs=$(nproc) State=UNKNOWN
PartitionName=halyard Nodes=$node Default=YES MaxTime=INFINITE State=UP
CONF
: > "$work/plugstack.conf"
export SLURM_CONF=$work/slurm.conf
slurmctld -f "$SLURM_CONF" || skip "slurmctld did not start: $(tail -n 3 "$work/log/slurmctld.log" 2> /dev/null)"
slurmd -f "$SLURM_CONF" || skip "slurmd did not start: $(tail -n 3 "$work/log/slurmd.log" 2> /dev/null)"
for _ in $(seq 100); do
  sinfo -h -o %t 2> /dev/null | grep -qx idle && break
  sleep 0.1
done
sinfo -h -o %t | grep -qx idle || { echo "the node never became idle:"; sinfo; tail "$work/log/"*.log; exit 1; }

"$(dirname "$0")/tap_suite.sh" "$work/scenarios" "$scenarios"

cat > "$work/shard.sh" << JOB
#!/usr/bin/env bash
# One array task: its shard of the suite, from SLURM_ARRAY_TASK_ID.
"$emu" "$image" --suite "$work/scenarios" --jobs 1 --junit "$work/shards/junit.xml" \
  > "$work/shards/table.\$SLURM_ARRAY_TASK_ID.txt" 2> "$work/shards/stderr.\$SLURM_ARRAY_TASK_ID.txt"
status=\$?
# 3: a scenario of the shard failed, which the merge reports; anything else is the shard's own failure.
[[ \$status -eq 0 || \$status -eq 3 ]]
JOB
chmod +x "$work/shard.sh"

start=$(date +%s%N)
if ! sbatch --wait --array="1-$tasks" --chdir="$work" --output=/dev/null --job-name=halyard-suite "$work/shard.sh" \
  > "$work/sbatch.txt" 2>&1; then
  echo "the array job failed:"; cat "$work/sbatch.txt"; head -n 5 "$work"/shards/stderr.*.txt
  exit 1
fi
array_wall=$(( $(date +%s%N) - start ))

start=$(date +%s%N)
set +e
"$emu" "$image" --suite "$work/scenarios" --junit "$work/one/junit.xml" > "$work/one/table.txt" \
  2> "$work/one/stderr.txt"
one_status=$?
set -e
one_wall=$(( $(date +%s%N) - start ))
[[ $one_status -eq 3 ]] || { echo "the one-process suite ended with $one_status, not 3"; exit 1; }

shard_junits=("$work"/shards/junit.shard-*-of-"$tasks".xml)
[[ ${#shard_junits[@]} -eq $tasks ]] || { echo "expected $tasks JUnit files, found ${#shard_junits[@]}"; exit 1; }
start=$(date +%s%N)
"$merge" table -o "$work/merged_table.txt" "$work"/shards/table.*.txt
"$merge" junit -o "$work/merged_junit.xml" "${shard_junits[@]}"
merge_wall=$(( $(date +%s%N) - start ))
"$merge" table -o "$work/one_table.txt" "$work/one/table.txt"
"$merge" junit -o "$work/one_junit.xml" "$work/one/junit.xml"

# Wall times are measured, not computed: the only thing allowed to differ.
strip_wall() { sed -E -e 's/wall +[0-9.]+ s/wall - s/' -e 's/ time="[0-9.]+"/ time="-"/' "$1"; }
diff <(strip_wall "$work/one_table.txt") <(strip_wall "$work/merged_table.txt")
diff <(strip_wall "$work/one_junit.xml") <(strip_wall "$work/merged_junit.xml")
grep -q "^$((scenarios - (scenarios + 3) / 7)) passed, $(((scenarios + 3) / 7)) failed$" "$work/merged_table.txt" ||
  { echo "unexpected totals: $(tail -n 1 "$work/merged_table.txt")"; exit 1; }
# Every task ran its own shard.
for ((k = 1; k <= tasks; ++k)); do
  grep -q "shard $k/$tasks (Slurm)" "$work/shards/stderr.$k.txt" || { echo "task $k did not run shard $k/$tasks"; exit 1; }
done
ms() { echo "$(($1 / 1000000)) ms"; }
echo "slurm array: $scenarios scenarios in $tasks tasks, $(ms "$array_wall") wall (sbatch --wait);" \
  "one process: $(ms "$one_wall"); merging: $(ms "$merge_wall")"
