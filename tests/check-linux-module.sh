#!/usr/bin/env bash
# Checks the built Linux module the way the simulator's loader will meet it: exactly the five
# entry points exported, only host functions and the C library left for the process to
# provide, no C++ run time needed, and no C-library symbol newer than GLIBC_2.17.
# Started as "sh SCRIPT", it runs itself again under bash, which it is written for.
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -u
module=$1
fail=0
problem() { echo "FAIL: $*"; fail=1; }

syms=$(readelf --dyn-syms -W "$module") || { echo "FAIL: readelf cannot read $module"; exit 1; }

exported=$(awk '$7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK") && $6 == "DEFAULT" {print $8}' \
    <<<"$syms" | sed 's/@.*//' | sort -u | tr '\n' ' ')
want_exported="XPluginDisable XPluginEnable XPluginReceiveMessage XPluginStart XPluginStop "
[ "$exported" = "$want_exported" ] || problem "exported symbols are [$exported], want [$want_exported]"

undefined=$(awk '$7 == "UND" && $8 != "" {print $8}' <<<"$syms" | sort -u)
host_ops="XPAddWidgetCallback XPCreateWidget XPDestroyWidget XPGetWidgetProperty XPLMAppendMenuItem XPLMCreateMenu XPLMDebugString XPLMFindPluginsMenu XPLMGetSystemPath XPLMRegisterDrawCallback XPLMUnregisterDrawCallback XPSetWidgetProperty "
unversioned=$(grep -v '@' <<<"$undefined" | grep -vE '^(__gmon_start__|_ITM_.*)$' | tr '\n' ' ')
[ "$unversioned" = "$host_ops" ] || problem "host functions left undefined are [$unversioned], want [$host_ops]"

foreign=$(grep '@' <<<"$undefined" | grep -v '@GLIBC_' || true)
[ -z "$foreign" ] || problem "symbols from outside the C library: $foreign"

newest=$(grep -o '@GLIBC_[0-9.]*' <<<"$undefined" | sed 's/@GLIBC_//' | sort -V | tail -n 1)
if [ -n "$newest" ] && [ "$(printf '%s\n2.17\n' "$newest" | sort -V | tail -n 1)" != "2.17" ]; then
    problem "needs GLIBC_$newest, newer than GLIBC_2.17: $(grep "@GLIBC_$newest" <<<"$undefined" | tr '\n' ' ')"
fi

needed=$(readelf -d -W "$module" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
case "$needed" in
    "libc.so.6 " | "libc.so.6 libm.so.6 ") ;;
    *) problem "NEEDED entries are [$needed], want the C library (and the maths library at most)" ;;
esac

[ "$fail" = 0 ] && echo "ok: $module exports the five entry points and needs only the C library"
exit $fail
