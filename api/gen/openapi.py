"""Writes the API description as one OpenAPI 3.1 document (JSON) for generated clients and linters.

Who may call an operation follows its route family, as the server's middleware decides it
(src/http/httpserver/httpserver.cpp); the problem answers are those that its route, parameters,
body and the description's errors lists can give, each with the status of the code table
(src/http/problem/problem.cpp)."""
import json
import os
import re

from model import MONEY_MAX

# How each route family authenticates: the schemes any one of which opens it, whether a write
# under the session cookie needs the CSRF double submit, the exact paths open to anyone, the
# prefix a user without the required second factor may still reach, and its own refusals.
FAMILIES = [
    {'prefix': '/api/admin/', 'schemes': ['sessionCookie', 'apiKey', 'deviceToken'], 'csrf': True,
     'open': {'/api/admin/v1/auth/login', '/api/admin/v1/meta'}, 'totp_free': '/api/admin/v1/auth/',
     'errors': ['rate_limited'], 'open_errors': ['rate_limited']},
    {'prefix': '/api/device/', 'schemes': ['deviceToken'], 'csrf': False,
     'open': {'/api/device/v1/pair', '/api/device/v1/demo-pairing'}, 'totp_free': None,
     'open_errors': ['rate_limited']},
    {'prefix': '/api/desktop/', 'schemes': ['sessionCookie', 'apiKey'], 'csrf': True,
     'open': {'/api/desktop/v1/first-run'}, 'totp_free': '/api/admin/v1/auth/',
     'errors': ['loopback_required', 'not_found'], 'open_errors': ['loopback_required', 'not_found']},
    {'prefix': '/api/public/', 'schemes': [], 'csrf': False, 'open': set(), 'totp_free': None,
     'open_errors': ['rate_limited']},
]

SCHEMES = {
    'sessionCookie': {'type': 'apiKey', 'in': 'cookie', 'name': 'velmora_session',
                      'description': 'The session cookie that the login sets.'},
    'csrfCookie': {'type': 'apiKey', 'in': 'cookie', 'name': 'velmora_csrf',
                   'description': 'The CSRF cookie that every answer of the area hands out when the client holds none.'},
    'csrfHeader': {'type': 'apiKey', 'in': 'header', 'name': 'X-CSRF-Token',
                   'description': 'The value of the velmora_csrf cookie, sent back on every write made under the session cookie.'},
    'apiKey': {'type': 'http', 'scheme': 'bearer', 'description': 'An API key: Authorization: Bearer <key>.'},
    'deviceToken': {'type': 'http', 'scheme': 'bearer',
                    'description': 'The token a paired device received: Authorization: Bearer <token>.'},
}

# The days the server takes, 1900-01-01 to 2200-12-31 (calendar::kAcceptedDays), as the years
# a day may have; format date does the rest.
DAY = {'type': 'string', 'format': 'date', 'pattern': r'^(19[0-9]{2}|2[01][0-9]{2}|2200)-',
       'description': 'A day from 1900-01-01 to 2200-12-31.'}

BUILTIN = {'string': {'type': 'string'}, 'integer': {'type': 'integer', 'format': 'int32'},
           'int64': {'type': 'integer', 'format': 'int64'}, 'number': {'type': 'number'},
           'boolean': {'type': 'boolean'}, 'date': DAY,
           'date-time': {'type': 'string', 'format': 'date-time'}, 'email': {'type': 'string', 'format': 'email'},
           'decimal': {'type': 'string', 'pattern': r'^-?[0-9]+(\.[0-9]+)?$'}, 'object': {'type': 'object'},
           'money': {'type': 'integer', 'format': 'int64', 'minimum': 0, 'maximum': MONEY_MAX},
           'signed-money': {'type': 'integer', 'format': 'int64', 'minimum': -MONEY_MAX, 'maximum': MONEY_MAX}}

WRITES = {'POST', 'PUT', 'PATCH', 'DELETE'}

# What any operation may answer: a fault of ours, an operation not built, a database refused or lost.
COMMON = ['internal_error', 'not_implemented', 'service_unavailable']
# Statuses of common codes the code table may not hold yet.
COMMON_STATUS = {'service_unavailable': 503}


def problem_codes(path):
    """type -> status, read from the code table."""
    with open(path, encoding='utf-8') as f:
        text = f.read()
    codes = {m.group(1): int(m.group(2)) for m in re.finditer(r'\{"([a-z_]+)", (\d{3}), "', text)}
    for t, status in COMMON_STATUS.items():
        codes.setdefault(t, status)
    return codes


def ref(name):
    return {'$ref': '#/components/schemas/%s' % name}


def schema_of(t):
    if t.kind == 'builtin':
        return dict(BUILTIN[t.name])
    if t.kind == 'list':
        return {'type': 'array', 'items': schema_of(t.item)}
    if t.kind == 'map':
        return {'type': 'object', 'additionalProperties': schema_of(t.item)}
    return ref(t.name)


def summary(name):
    words = re.findall(r'[A-Z]+(?![a-z])|[A-Z][a-z0-9]*', name)
    text = ' '.join(w if w.isupper() and len(w) > 1 else w.lower() for w in words)
    return text[:1].upper() + text[1:]


def operation_description(op):
    """The operation's own text, then the permission it needs, as one Markdown description."""
    parts = [op.description.strip()] if op.description else []
    if op.permissions:
        names = ['`%s`' % p for p in op.permissions]
        if op.permission_any:
            parts.append('Permission: any of %s or %s.' % (', '.join(names[:-1]), names[-1]))
        else:
            parts.append('Permission: %s.' % ' and '.join(names))
    elif op.permission_stated:
        parts.append('Permission: none beyond signing in.')
    return '\n\n'.join(parts)


def family_of(path):
    for f in FAMILIES:
        if path.startswith(f['prefix']):
            return f
    return None


def security(op):
    """The security requirements, and the problems that authentication itself gives."""
    f = family_of(op.path)
    if f is None:
        return [], []
    if not f['schemes'] or op.path in f['open']:
        # The family still reads a bearer or session when one is sent, and refuses a bad one.
        return [], (['unauthorized'] if f['schemes'] else []) + list(f.get('open_errors', []))
    reqs = []
    for s in f['schemes']:
        if s == 'sessionCookie' and f['csrf'] and op.method in WRITES:
            reqs.append({'sessionCookie': [], 'csrfCookie': [], 'csrfHeader': []})
        else:
            reqs.append({s: []})
    errors = ['unauthorized', 'forbidden'] + list(f.get('errors', []))
    if f['csrf'] and op.method in WRITES:
        errors.append('csrf_failed')
    if f['totp_free'] and not op.path.startswith(f['totp_free']):
        errors.append('totp_enrolment_required')
    return reqs, errors


def operation_errors(api, op):
    reqs, errors = security(op)
    errors = COMMON + errors
    has_body = bool(op.body or op.raw_body)
    if op.declared or has_body:
        errors.append('bad_request')
    if has_body or any(p.location == 'query' for p in op.declared):
        errors.append('validation_failed')
    if has_body and op.path.startswith('/api/'):
        errors.append('unsupported_media_type')
    if any(p.location == 'path' for p in op.declared):
        errors.append('not_found')
    for p in op.declared:
        if p.location != 'header':
            continue
        if p.name == 'If-Match':
            # A value that is no version is refused as the header's field.
            errors += ['version_conflict', 'validation_failed']
            if p.required:
                errors.append('precondition_required')
        elif p.name == 'Idempotency-Key':
            # conflict: a repeat whose first run's work is found but can no longer be answered.
            errors += ['idempotency_in_progress', 'idempotency_key_reused', 'conflict']
    if op.method in WRITES:
        # A write can meet another one holding the same rows (SQLite's lock).
        errors.append('concurrent_update')
        errors += api.area_errors.get(op.area, [])
    errors += op.errors
    return reqs, errors


def parameter(p):
    if p.list:
        schema = {'type': 'array', 'items': ref(p.enum) if p.enum else {'type': 'string'}}
        if p.format and not p.enum:
            schema['items']['format'] = p.format
    elif p.enum:
        schema = ref(p.enum)
    elif p.type == 'string' and p.format == 'date':
        schema = dict(DAY)
    else:
        schema = {'type': p.type}
        if p.format:
            schema['format'] = p.format
    out = {'name': p.name, 'in': p.location, 'required': p.required, 'schema': schema}
    if p.location == 'query' and p.list:
        out['style'], out['explode'] = 'form', True
    if p.description:
        out['description'] = p.description
    elif p.open:
        out['description'] = 'Any other value is taken as well.'
    return out


def answer(a):
    content = {}
    if a.record:
        content['application/json'] = {'schema': ref(a.record)}
    media = a.download or a.stream
    for m in ([media] if isinstance(media, str) else media or []):
        content.setdefault(m, {'schema': {'type': 'string'}})
    out = {'description': 'Streamed.' if a.stream else ('Download.' if a.download else 'Success.')}
    if content:
        out['content'] = content
    return out


def problem_answer(status, types):
    schema = {'allOf': [ref('Problem'), {'properties': {'type': {'enum': types}, 'status': {'const': status}}}]}
    return {'description': 'Problem: %s.' % ', '.join(types),
            'content': {'application/problem+json': {'schema': schema}}}


def document(api, codes, version):
    paths, shared = {}, {}
    for area in api.areas:
        for op in api.operations.values():
            if op.area != area:
                continue
            reqs, errors = operation_errors(api, op)
            item = {'operationId': op.name, 'summary': summary(op.name), 'tags': [op.area], 'security': reqs}
            text = operation_description(op)
            if text:
                item['description'] = text
            if op.permission_any:
                item['x-permissions-any'] = op.permissions
            elif op.permission_stated:
                item['x-permissions'] = op.permissions
            if op.declared:
                item['parameters'] = [parameter(p) for p in op.declared]
            if op.body or op.raw_body:
                media = op.raw_body or 'application/json'
                schema = ref(op.body) if op.body else {'type': 'string'}
                body = {'required': op.body_required, 'content': {media: {'schema': schema}}}
                item['requestBody'] = body
            responses = {str(a.status): answer(a) for a in op.answers}
            by_status = {}
            for t in sorted(set(errors)):
                if t not in codes:
                    raise ValueError('%s: problem type %s has no status in the code table' % (op.name, t))
                by_status.setdefault(codes[t], []).append(t)
            for status in sorted(by_status):
                if str(status) in responses:
                    continue  # the operation's own answer is what the server sends there
                # One shared answer per status and set of types: operations repeat a few sets.
                name = 'Problem%d-%s' % (status, '-'.join(by_status[status]))
                shared.setdefault(name, problem_answer(status, by_status[status]))
                responses[str(status)] = {'$ref': '#/components/responses/%s' % name}
            item['responses'] = responses
            paths.setdefault(op.path, {})[op.method.lower()] = item

    schemas = {}
    for name, e in api.enums.items():
        schemas[name] = {'type': 'integer' if e.integer else 'string', 'enum': list(e.values)}
    for name, (_, t) in api.maps.items():
        schemas[name] = {'type': 'object', 'additionalProperties': schema_of(t)}
    for name, r in api.records.items():
        props, required = {}, []
        for m in r.members:
            s = schema_of(m.type)
            if m.three_state:
                s = {'anyOf': [s, {'type': 'null'}]}
            if m.description:
                s['description'] = m.description
            if m.has_default:
                s['default'] = m.default
            props[m.name] = s
            if m.required:
                required.append(m.name)
        rec = {'type': 'object', 'properties': props}
        if r.description:
            rec['description'] = r.description
        if required:
            rec['required'] = required
        schemas[name] = rec
    return {
        'openapi': '3.1.0',
        'info': {'title': 'Velmora API', 'version': version,
                 'description': 'The HTTP API of the Velmora server and desktop program, generated from the '
                                'description in api/ by api/gen.'},
        'servers': [{'url': 'http://127.0.0.1:8080', 'description': 'A server on this machine at its default address.'}],
        'tags': [{'name': a, 'description': api.area_notes.get(a, a)} for a in api.areas
                 if any(op.area == a for op in api.operations.values())],
        'paths': paths,
        'components': {'securitySchemes': SCHEMES, 'schemas': dict(sorted(schemas.items())),
                       'responses': dict(sorted(shared.items()))},
    }


JSON_MEDIA = ('application/json', 'application/problem+json')


def schema_body(schema):
    # A problem's type and status are the answer's own, which the tests compare themselves.
    return schema['allOf'][0] if 'allOf' in schema and schema['allOf'][0] == ref('Problem') else schema


def resolve(doc, ref):
    """What a $ref of the document points at: a JSON pointer within it, after '#'."""
    if not ref.startswith('#/'):
        raise ValueError('$ref %s points outside the document' % ref)
    node = doc
    for part in ref[2:].split('/'):
        part = part.replace('~1', '/').replace('~0', '~')
        if not isinstance(node, dict) or part not in node:
            raise ValueError('$ref %s names nothing in the document' % ref)
        node = node[part]
    return node


def check_refs(doc, node=None):
    """Every $ref of the document resolves."""
    node = doc if node is None else node
    if isinstance(node, dict):
        if isinstance(node.get('$ref'), str):
            resolve(doc, node['$ref'])
        for v in node.values():
            check_refs(doc, v)
    elif isinstance(node, list):
        for v in node:
            check_refs(doc, v)


def declared_answers(doc):
    """(operation, status, problem type or '', media type or '', JSON schema of a JSON body or '')
    of every answer the document declares, one for each media type."""
    out = []
    for item in doc['paths'].values():
        for op in item.values():
            for status, a in op['responses'].items():
                if '$ref' in a:
                    a = resolve(doc, a['$ref'])
                content = a.get('content', {})
                problem = content.get('application/problem+json')
                types = problem['schema']['allOf'][1]['properties']['type']['enum'] if problem else ['']
                media = [(m, json.dumps(schema_body(c['schema']), separators=(',', ':'), sort_keys=True)
                          if m in JSON_MEDIA else '') for m, c in sorted(content.items())] or [('', '')]
                out += [(op['operationId'], int(status), t, m, s) for t in types for m, s in media]
    return sorted(out)


def without_descriptions(schema):
    """The schemas as the validator reads them: descriptions are for readers only."""
    if isinstance(schema, dict):
        return {k: without_descriptions(v) for k, v in schema.items() if k != 'description' or not isinstance(v, str)}
    if isinstance(schema, list):
        return [without_descriptions(v) for v in schema]
    return schema


def answers_source(doc):
    """The declared answers and the document's schemas as C++ tables, for the tests that hold the
    server to the document."""
    schemas = json.dumps(without_descriptions(doc['components']['schemas']), separators=(',', ':'), sort_keys=True,
                         ensure_ascii=False)
    if ')schemas"' in schemas:
        raise ValueError('the schemas hold the raw string\'s end')
    lines = ['// Generated from the API description by api/gen/gen.py. Do not edit.',
             '#include "http/httpserver/answers_testing.h"', '',
             'namespace velmora::http::testing {', '',
             'namespace {', 'constexpr DeclaredAnswer kDeclared[] = {']
    lines += ['    {"%s", %d, "%s", "%s", %s},' % (o, st, t, m, cstr(s)) for o, st, t, m, s in declared_answers(doc)]
    lines += ['};', '', 'constexpr std::string_view kSchemas = R"schemas(' + schemas + ')schemas";',
              '}  // namespace', '',
              'std::span<const DeclaredAnswer> DeclaredAnswers() { return kDeclared; }', '',
              'std::string_view DeclaredSchemas() { return kSchemas; }', '',
              '}  // namespace velmora::http::testing', '']
    return '\n'.join(lines)


def cstr(s):
    return '"' + s.replace('\\', '\\\\').replace('"', '\\"') + '"'


def replace(path, text):
    try:
        with open(path, encoding='utf-8') as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path + '.tmp', 'w', encoding='utf-8') as f:
        f.write(text)
    os.replace(path + '.tmp', path)


def write(api, path, codes_path, version, answers_path=None):
    doc = document(api, problem_codes(codes_path), version)
    check_refs(doc)
    replace(path, json.dumps(doc, indent=1, ensure_ascii=False) + '\n')
    if answers_path:
        replace(answers_path, answers_source(doc))
