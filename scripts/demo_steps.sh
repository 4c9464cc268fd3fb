#!/usr/bin/env bash
# The steps of the lifecycle demo, run by scripts/demo.sh inside one vekar-emu
# sandbox (DEMO_STATE, DEMO_VEKAR_EMU, DEMO_VEKARCTL and DEMO_LAUNCHER, the
# command that runs a cross build's programs, come from it). Each
# step shows the commands it runs and their output, then checks that the
# system behaved as the step says; the library's own log goes to
# $DEMO_STATE/library.log.
set -uo pipefail
: "${DEMO_STATE:?run scripts/demo.sh}" "${DEMO_VEKAR_EMU:?}" "${DEMO_VEKARCTL:?}"
images=/vendor/firmware_mnt/image
persist_db=/mnt/vendor/persist/iar_db
kivnvm_db=/mnt/vendor/kivnvm/iar_db
log=$DEMO_STATE/library.log
: >"$log"
# vekarctl shows the library's log when ANDROID_LOG_TAGS is set: here it goes
# to the log file (info and above, as the library's default).
export ANDROID_LOG_TAGS=${ANDROID_LOG_TAGS:-*:i}

launcher=${DEMO_LAUNCHER:-}
# shellcheck disable=SC2086  # the launcher is words
vekarctl() { $launcher "$DEMO_VEKARCTL" "$@"; }
# shellcheck disable=SC2086
vekar-emu() { $launcher "$DEMO_VEKAR_EMU" "$@"; }

if [ -t 1 ]; then bold=$'\e[1m' green=$'\e[32m' red=$'\e[31m' off=$'\e[0m'; else bold="" green="" red="" off=""; fi

# show CMD...: prints the command and its output (indented, long lines cut);
# the output is kept in $out and the exit status in $rc. The library's log
# messages go to the log file.
out="" rc=0
show() {
  printf '    $ %s\n' "$*"
  out=$("$@" 2>>"$log")
  rc=$?
  if [ -n "$out" ]; then
    printf '%s\n' "$out" | awk '{ if (length($0) > 96) $0 = substr($0, 1, 93) "..."; print "      " $0 }'
  fi
  [ "$rc" -eq 0 ] || printf '      (exit status %d)\n' "$rc"
}
note() { printf '      %s\n' "$*"; }
hex_of() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }
text_of() { printf '%s' "$1" | sed 's/../\\x&/g' | xargs -0 printf '%b'; }

# ---- the steps: each returns 0 when the system behaved as described ----

step_link() {
  show vekarctl link
  [ "$rc" -eq 0 ] && [[ $out == *"link is up"* ]]
}

step_echo() {
  local hello="Hello, SP!"
  show vekarctl send sp_echo "$(hex_of "$hello")"
  note "as text: \"$(text_of "$out")\""
  [ "$rc" -eq 0 ] && [ "$out" = "$(hex_of "$hello")" ]
}

step_health() {
  show vekarctl health 5
  local health=$out health_rc=$rc
  note "the last word, a5a5 then 0000, carries the SP's IAR state: 0, not activated"
  show vekarctl sysdata read 2 16
  note "as text: \"$(text_of "$out")\""
  [ "$health_rc" -eq 0 ] && [[ $health == *a5a50000 ]] && [ "$rc" -eq 0 ] && [ ${#out} -eq 32 ]
}

step_activate() {
  show vekarctl iar activate --app "sampleapp1=$images/sampleapp1.sig" --app "sampleapp2=$images/sampleapp2.sig"
  local act_rc=$rc
  show vekarctl iar state
  local state_out=$out
  show ls "$persist_db" "$kivnvm_db"
  note "the SP's CMAC (.mac) and the hash (.hsh) of every image, on two partitions"
  [ "$act_rc" -eq 0 ] && [[ $state_out == *"IAR state 3"* ]] &&
    [ -s "$persist_db/sampleapp1.hsh" ] && [ -s "$persist_db/sampleapp1.mac" ] && [ -s "$kivnvm_db/tevo1t.mac" ]
}

step_load() {
  show vekarctl load-app sampleapp1 "$images/sampleapp1.sig"
  local load_rc=$rc
  show vekarctl send sampleapp1 "$(hex_of ping)"
  local send_rc=$rc send_out=$out
  show vekarctl app-loaded sampleapp1
  [ "$load_rc" -eq 0 ] && [ "$send_rc" -eq 0 ] && [ "$send_out" = "$(hex_of ping)" ] && [[ $out == *" is loaded"* ]]
}

step_tampered() {
  local copy=$DEMO_STATE/tampered/sampleapp2.sig
  mkdir -p "$(dirname "$copy")"
  cp "$images/sampleapp2.sig" "$copy"
  printf 'X' | dd of="$copy" bs=1 seek=4096 conv=notrunc status=none
  note "one byte of a copy of sampleapp2.sig changed (offset 4096)"
  local before
  before=$(wc -l <"$log")
  vekar-emu ctl log clear >/dev/null 2>>"$log"
  show vekarctl load-app sampleapp2 "$copy"
  local load_rc=$rc refusal
  refusal=$(tail -n +"$((before + 1))" "$log" | grep -m1 "Calculated hash different stored hash" || true)
  note "the library's log: ${refusal#*iarlib: }"
  show vekar-emu ctl log
  note "what reached the SP's drivers during the load: no request on sp_kernel"
  local reached=$out
  show vekarctl app-loaded sampleapp2
  local loaded_out=$out loaded_rc=$rc
  # The refused image is recorded as a pending update, which the update path
  # takes in: the database then knows its hash, but the SP does not vouch for
  # an image its vendor did not sign.
  note "the refusal recorded the image as a pending update; the update path takes it in"
  show vekarctl iar update
  local update_rc=$rc
  before=$(wc -l <"$log")
  vekar-emu ctl log clear >/dev/null 2>>"$log"
  show vekarctl load-app sampleapp2 "$copy"
  local again_rc=$rc sp_refusal
  sp_refusal=$(tail -n +"$((before + 1))" "$log" | grep -m1 "Load App error_code from SP" || true)
  note "the library's log: ${sp_refusal#*vekarlib: }"
  note "the SP refused it (-14): its segments are not the ones its vendor signed"
  show vekar-emu ctl log
  local reached_again=$out
  show vekarctl app-loaded sampleapp2
  [ "$load_rc" -ne 0 ] && [ -n "$refusal" ] && ! grep -q "sp_kernel" <<<"$reached" &&
    [ "$loaded_rc" -eq 0 ] && [[ $loaded_out == *"not loaded"* ]] &&
    [ "$update_rc" -eq 0 ] && [ "$again_rc" -ne 0 ] && [[ $sp_refusal == *"[-14]"* ]] &&
    grep -q "sp_kernel" <<<"$reached_again" && [ "$rc" -eq 0 ] && [[ $out == *"not loaded"* ]]
}

step_reset() {
  show vekarctl reset-sp
  local reset_rc=$rc
  show vekarctl app-loaded sampleapp1
  local loaded_out=$out
  show vekarctl reset-app-props
  show vekarctl iar boot-check
  [ "$reset_rc" -eq 0 ] && [[ $loaded_out == *"not loaded"* ]] && [ "$rc" -eq 0 ] && [[ $out == *"passed"* ]]
}

step_update() {
  local old_mac=$DEMO_STATE/tevo1t.mac.before
  cp "$kivnvm_db/tevo1t.mac" "$old_mac"
  show vekar-emu images --state "$DEMO_STATE" --version 2
  local images_rc=$rc
  show vekarctl iar fw-updated
  local detected=$out
  show vekarctl iar update
  local update_rc=$rc
  show vekarctl iar boot-check
  local changed=no
  cmp -s "$old_mac" "$kivnvm_db/tevo1t.mac" || changed=yes
  note "the firmware's CMAC in the database changed: $changed"
  [ "$images_rc" -eq 0 ] && [ "$detected" = "firmware updated" ] && [ "$update_rc" -eq 0 ] &&
    [ "$rc" -eq 0 ] && [[ $out == *"passed"* ]] && [ "$changed" = yes ]
}

# ---- the run ----

steps=(
  "step_link|The link|Is the SP up? The driver answers for the SP."
  "step_echo|Echo exchange|A request on the SP's echo channel comes back unchanged."
  "step_health|Health and system data|The system service answers a health check and reads the chip id."
  "step_activate|IAR activation|The SP calculates the CMAC of every image; the library stores them with their hashes."
  "step_load|Load an app and talk to it|The image's hash is checked, its CMAC sent with the load; the app then answers."
  "step_tampered|A tampered image|Refused before anything is sent to the SP; after the update path, by the SP itself."
  "step_reset|SP reset and boot check|The SP restarts and forgets its apps; the boot check compares its CMACs with the database."
  "step_update|Firmware update|A new firmware file is detected, its CMACs stored, the SP reset; the next boot check is clean."
)
results=()
failed=0
n=0
for entry in "${steps[@]}"; do
  IFS='|' read -r fn title why <<<"$entry"
  n=$((n + 1))
  printf '\n%s[%d/%d] %s%s\n    %s\n' "$bold" "$n" "${#steps[@]}" "$title" "$off" "$why"
  start=$(date +%s%N)
  if "$fn"; then verdict=ok; else verdict=FAILED; failed=1; fi
  ms=$((($(date +%s%N) - start) / 1000000))
  if [ "$verdict" = ok ]; then printf '    %sok%s\n' "$green" "$off"; else printf '    %sFAILED%s\n' "$red" "$off"; fi
  results+=("$n|$title|$verdict|$ms")
done

printf '\n%sSummary%s\n' "$bold" "$off"
printf '  %-3s %-30s %-8s %8s\n' "#" "step" "result" "time"
for r in "${results[@]}"; do
  IFS='|' read -r i title verdict ms <<<"$r"
  printf '  %-3s %-30s %-8s %6d ms\n' "$i" "$title" "$verdict" "$ms"
done
if [ "$failed" -ne 0 ]; then
  printf '\nsome steps did not behave as shown; the library log is %s\n' "$log"
  exit 1
fi
printf '\nevery step behaved as shown\n'
