#!/usr/bin/env bash
echo "The server program is not built yet."
