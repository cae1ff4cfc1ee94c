#!/usr/bin/python3
"""Reads an .eml back with Python's own e-mail parser and prints what the mail tests check.

Output (JSON): "headers" (names in order), "subject" and "from" decoded, "tree" (the content
types with boundaries, nested), "text" and "html" decoded, "attachments" (type, filename,
content id, disposition, size, whether in the related part), "max_line", "defects", and
"transfer" (the encoding of each leaf).
"""
import email
import email.header
import email.policy
import hashlib
import json
import sys


def tree(part):
    node = {"type": part.get_content_type(), "boundary": part.get_boundary()}
    if part.is_multipart():
        node["parts"] = [tree(p) for p in part.get_payload()]
    return node


def main():
    raw = open(sys.argv[1], "rb").read()
    lines = raw.split(b"\r\n")
    msg = email.message_from_bytes(raw, policy=email.policy.compat32)
    modern = email.message_from_bytes(raw, policy=email.policy.default)
    out = {
        "headers": [k for k, _ in msg.items()],
        "subject": str(email.header.make_header(email.header.decode_header(msg["Subject"] or ""))),
        "from": str(modern["From"]),
        "from_addr": modern["From"].addresses[0].addr_spec if modern["From"] else "",
        "from_name": modern["From"].addresses[0].display_name if modern["From"] else "",
        "to": str(modern["To"]),
        "reply_to": str(modern["Reply-To"]) if modern["Reply-To"] else None,
        "tree": tree(msg),
        "max_line": max(len(l) for l in lines),
        "bare_lf": b"\n" in raw.replace(b"\r\n", b""),
        "defects": [type(d).__name__ for p in msg.walk() for d in p.defects],
        "attachments": [],
        "transfer": [],
    }
    related = msg.get_payload()[0] if msg.is_multipart() else None
    inline_parts = related.get_payload()[1:] if related is not None and related.is_multipart() else []
    for part in msg.walk():
        if part.is_multipart():
            continue
        out["transfer"].append([part.get_content_type(), part.get("Content-Transfer-Encoding")])
        body = part.get_payload(decode=True) or b""
        if part.get_content_type() == "text/plain" and "text" not in out:
            out["text"] = body.decode("utf-8")
        elif part.get_content_type() == "text/html" and "html" not in out:
            out["html"] = body.decode("utf-8")
        else:
            out["attachments"].append({
                "type": part.get("Content-Type"),
                "filename": part.get_filename(),
                "cid": part.get("Content-Id"),
                "disposition": part.get_content_disposition(),
                "size": len(body),
                "sha256": hashlib.sha256(body).hexdigest(),
                "related": any(part is p for p in inline_parts),
            })
    print(json.dumps(out))


if __name__ == "__main__":
    main()
