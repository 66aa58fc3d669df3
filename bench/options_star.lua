-- OPTIONS * is answered by the HTTP layer alone: no routing, no snapshot, no access line.
wrk.method = "OPTIONS"
wrk.path = "*"
