#!/bin/sh
# Records every event in the system log, with its payload as the daemon saw it.
# The whole event is on descriptor 3 as one line of JSON.
event=$(cat /proc/self/fd/3 2>/dev/null)
logger -t tova-event -p daemon.info -- "eid=$TOVA_EID class=$TOVA_CLASS subclass=$TOVA_SUBCLASS $event"
