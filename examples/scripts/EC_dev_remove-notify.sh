#!/bin/sh
# A disk went away: say which one in the system log, at warning priority.
# TOVA_DEVID and TOVA_DEV_NAME come from the event's payload (either may be absent).
[ "$TOVA_SUBCLASS" = "disk" ] || exit 0
logger -t tova-event -p daemon.warning -- \
    "disk removed: ${TOVA_DEV_NAME:-unknown node} devid=${TOVA_DEVID:-unknown} (eid $TOVA_EID)"
