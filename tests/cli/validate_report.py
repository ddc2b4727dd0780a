#!/usr/bin/python3
"""Validates vornix --json documents against docs/vornix-report.schema.json
with Debian's python3-jsonschema: validate_report.py SCHEMA FILE COMMAND...
(each file with the command it must name). Prints what is wrong, exits 1."""
import json
import sys

import jsonschema

schema = json.load(open(sys.argv[1]))
jsonschema.Draft202012Validator.check_schema(schema)
validator = jsonschema.Draft202012Validator(schema)
# The branch of the schema for each command, for a message that names the
# key at fault rather than "not valid under any of the given schemas".
branches = {b["properties"]["command"]["const"]: b for b in schema["oneOf"]}
bad = 0
pairs = sys.argv[2:]
for path, command in zip(pairs[0::2], pairs[1::2]):
    document = json.load(open(path))
    errors = list(validator.iter_errors(document))
    if document.get("command") != command:
        print(f"{path}: command {document.get('command')!r}, not {command!r}")
        bad += 1
    elif errors:
        branch = dict(branches[command], **{"$defs": schema["$defs"]})
        for e in list(jsonschema.Draft202012Validator(branch).iter_errors(document))[:5] or errors[:1]:
            print(f"{path}: {'/'.join(map(str, e.absolute_path))}: {e.message}")
        bad += 1
    else:
        print(f"{path}: valid {command} document")
sys.exit(1 if bad else 0)
