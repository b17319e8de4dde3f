#!/usr/bin/env bash
# Proves that the silent build carries no log text: the objects, library and
# program built without logging contain neither a log statement's text nor
# the sender's and printer's own texts, while the logging twins do; and the
# two probe programs print the log line and nothing, respectively.
#
# usage: syslog_silent_check.sh PROBE PROBE_NOLOG PROBE_OBJ PROBE_NOLOG_OBJ \
#                               LIBZEFRA LIBZEFRA_NOLOG HOST_NOLOG
set -u
probe=$1 probe_nolog=$2 probe_obj=$3 probe_nolog_obj=$4
lib=$5 lib_nolog=$6 host_nolog=$7

marker='silent-build probe marker q7x'
logger_texts=('wait debug out' 'timeout debug out' 'localhost')
failed=0

has() {   # file text
  grep -a -F -q -- "$2" "$1"
}
must_have() {   # file text...
  local file=$1; shift
  for text in "$@"; do
    if ! has "$file" "$text"; then echo "FAIL: '$text' missing from $file"; failed=1; fi
  done
}
must_lack() {   # file text...
  local file=$1; shift
  for text in "$@"; do
    if has "$file" "$text"; then echo "FAIL: '$text' found in $file"; failed=1; fi
  done
}

for f in "$probe" "$probe_nolog" "$probe_obj" "$probe_nolog_obj" "$lib" "$lib_nolog" "$host_nolog"; do
  [[ -s $f ]] || { echo "FAIL: $f missing"; exit 1; }
done

must_have "$probe_obj" "$marker"
must_have "$lib" "${logger_texts[@]}"
must_have "$probe" "$marker" "${logger_texts[@]}"
for f in "$probe_nolog_obj" "$probe_nolog" "$lib_nolog" "$host_nolog"; do
  must_lack "$f" "$marker" "${logger_texts[@]}"
done

out=$(mktemp)
trap 'rm -f "$out"' EXIT
run() {   # program expected-output
  "$1" >"$out"
  local status=$?
  if [[ $status -ne 0 ]]; then echo "FAIL: $1 exited with $status"; failed=1; fi
  if [[ $(cat "$out") != "$2" ]]; then
    echo "FAIL: $1 printed '$(cat "$out")', expected '$2'"; failed=1
  fi
}
run "$probe" "$marker 42"
run "$probe_nolog" ""

[[ $failed -eq 0 ]] && echo "silent build carries no log text"
exit $failed
