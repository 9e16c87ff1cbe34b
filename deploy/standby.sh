#!/usr/bin/env bash
# A streaming standby of compose.yaml's postgres (deploy/compose.standbys.yaml
# runs two). On its first start it copies the primary (pg_basebackup, with a
# replication slot of its own, so that the primary keeps the write-ahead log
# it has not received yet) and writes its standby settings (-R); then it
# runs PostgreSQL in recovery, streaming from the primary and answering reads.
set -euo pipefail
: "${STANDBY_SLOT:?the standby's replication slot}"
if [ ! -s "$PGDATA/PG_VERSION" ]; then
  until pg_isready -q -h postgres -U portal -d portal; do sleep 1; done
  psql -q -h postgres -U portal -d portal -c \
    "SELECT pg_create_physical_replication_slot('$STANDBY_SLOT') WHERE NOT EXISTS
       (SELECT 1 FROM pg_replication_slots WHERE slot_name = '$STANDBY_SLOT')"
  pg_basebackup -h postgres -U portal -D "$PGDATA" -R -X stream -S "$STANDBY_SLOT" --checkpoint=fast
  chmod 700 "$PGDATA"
fi
exec postgres
