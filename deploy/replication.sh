#!/usr/bin/env bash
# Run once by the primary's image when it creates its cluster
# (/docker-entrypoint-initdb.d): the standbys of deploy/compose.standbys.yaml
# may stream from it, signing in as the portal user with its password.
set -euo pipefail
echo "host replication portal all scram-sha-256" >>"$PGDATA/pg_hba.conf"
