"""Checks the client's JSON lines against docs/output.schema.json.

    python3 validate_lines.py SCHEMA LINES_FILE

Each line of LINES_FILE must be UTF-8, hold exactly one JSON object and be
valid against the schema (JSON Schema draft 2020-12, checked by the
jsonschema package: Debian's python3-jsonschema). Prints one line per fault
and exits with 1 when there is any, 0 otherwise.
"""
import json
import sys

import jsonschema


def main(schema_path, lines_path):
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    validator_class = jsonschema.Draft202012Validator
    validator_class.check_schema(schema)
    validator = validator_class(schema, format_checker=jsonschema.FormatChecker())
    faults = []
    with open(lines_path, "rb") as f:
        data = f.read()
    if data and not data.endswith(b"\n"):
        faults.append("the output does not end with a line break")
    for number, raw in enumerate(data.splitlines(), start=1):
        try:
            value = json.loads(raw.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as e:
            faults.append(f"line {number}: not one JSON text in UTF-8: {e}")
            continue
        for error in validator.iter_errors(value):
            path = "/".join(str(p) for p in error.absolute_path)
            faults.append(f"line {number} at /{path}: {error.message[:300]}")
    if not data:
        faults.append("no line at all")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
