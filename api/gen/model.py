"""Reads the API description (the YAML files of api/) into one checked model.

Member and parameter types use a small notation: string, integer (32-bit), int64, number,
boolean, date (a day from 1900-01-01 to 2200-12-31, the days the server takes, as is a query
parameter of the format date), date-time, email, decimal (decimal text), object (free JSON
object), money (an amount in cents, 0 to MONEY_MAX), signed-money (in cents, either sign, at most
MONEY_MAX either way), a record, enumeration or map name, [T] for a list, {T} for an object keyed
by text; a trailing "?" marks an optional member. A member without "?" is required: a body that
leaves it out, or sends it as null, is refused naming it. A member may also be written
{type: T, three_state: true} when null is a value of its own (absent, null and a value are three
different requests), {type: T, default: V} when a body may leave it out and the server then
takes V (the record holds V, the document writes the member optional with its default), and
{type: T, description: text} where its meaning is not plain from its name; a record may carry a
description too.

A file may declare enumerations (a list of values, or {integer: true, values: [...]}), maps
(named objects keyed by text: the name and the values' type), records and operations.
Operations use OpenAPI's parameter vocabulary (in, required, style, explode, schema with
type, format, $ref, items, description). A query parameter declared as an enumeration or with
the format uuid (or a list of them) refuses any other non-empty value before the operation
runs; x-invalid gives the message of that refusal where the default does not fit. x-bind
tells the binding how to differ from the declaration: text keeps a date-formatted query
parameter as text; nocase compares an enumeration regardless of letter case (the operation
folds the case itself); open takes any text for an enumeration or id whose operation gives
other values a meaning of their own (its description says which); optional binds a header
the declaration requires as optional, since the operation itself answers its absence; none
binds nothing, for a header only the middleware reads.
A body is a record name, {$ref: R, required: false} when it may be left out, or
{raw: media-type} when the handler reads the bytes itself. Answers map a status to a record,
~ (no body), {download: media-type(s), disposition: inline|attachment} or {stream: media-type};
a download may also name the record that its JSON form carries.
errors lists problem types (of the enumeration ProblemType) an operation answers beyond those
that follow from its route, parameters and body; an area's errors apply to its writes.
description says what an operation does, its rules and its refusals; permission names the
Permission (or the list of them, all needed, or {any: [...]} when one of them is enough) its
caller must hold, [] where the family's sign-in alone admits the caller; left out, the
description does not say.
Each area's operations make one interface in the generated code; interface names another one
for an operation that a handler set of its own serves, where one area holds several such sets
(the OpenAPI document does not show it)."""
import glob
import os
import re

import yaml

BUILTINS = {'string', 'integer', 'int64', 'number', 'boolean', 'date', 'date-time', 'email',
            'decimal', 'object', 'money', 'signed-money'}
# The most an amount of money may be, in cents (1.000.000,00): kMaxMoney of src/http/api/json.h.
MONEY_MAX = 100000000
METHODS = {'GET', 'POST', 'PUT', 'PATCH', 'DELETE'}
KEYWORDS = {'and', 'auto', 'bool', 'break', 'case', 'catch', 'char', 'class', 'const', 'continue',
            'default', 'delete', 'do', 'double', 'else', 'enum', 'explicit', 'export', 'extern',
            'false', 'float', 'for', 'friend', 'goto', 'if', 'inline', 'int', 'long', 'mutable',
            'namespace', 'new', 'not', 'operator', 'or', 'private', 'protected', 'public',
            'register', 'return', 'short', 'signed', 'sizeof', 'static', 'struct', 'switch',
            'template', 'this', 'throw', 'true', 'try', 'typedef', 'typename', 'union',
            'unsigned', 'using', 'virtual', 'void', 'volatile', 'while', 'xor', 'requires',
            'concept', 'module', 'import'}


class DescriptionError(Exception):
    pass


class Type:
    """kind: builtin | list | map | named."""

    def __init__(self, kind, name=None, item=None):
        self.kind, self.name, self.item = kind, name, item

    def names(self):
        if self.kind in ('list', 'map'):
            return self.item.names()
        return [self.name] if self.kind == 'named' else []

    def innermost(self):
        return self.item.innermost() if self.kind in ('list', 'map') else self

    def money(self):
        """None, or 'money' or 'signed-money' when the type (or what it lists or maps) is money."""
        t = self.innermost()
        return t.name if t.kind == 'builtin' and t.name in ('money', 'signed-money') else None


def parse_type(text, where):
    t = text.strip()
    if t.startswith('[') and t.endswith(']'):
        return Type('list', item=parse_type(t[1:-1], where))
    if t.startswith('{') and t.endswith('}'):
        return Type('map', item=parse_type(t[1:-1], where))
    if t in BUILTINS:
        return Type('builtin', name=t)
    if re.fullmatch(r'[A-Z]\w*', t):
        return Type('named', name=t)
    raise DescriptionError('%s: bad type %r' % (where, text))


class Member:
    def __init__(self, name, spec, where):
        self.name = name
        self.three_state = False
        self.description = None
        self.has_default, self.default = False, None
        if isinstance(spec, dict):
            self.three_state = bool(spec.get('three_state', False))
            self.description = spec.get('description')
            self.has_default = 'default' in spec
            self.default = spec.get('default')
            spec = spec['type']
        spec = str(spec)
        self.optional = spec.endswith('?')
        self.type = parse_type(spec[:-1] if self.optional else spec, '%s.%s' % (where, name))
        if self.three_state and not self.optional:
            raise DescriptionError('%s.%s: a three-state member is optional' % (where, name))
        if self.three_state and self.type.money():
            raise DescriptionError('%s.%s: an amount of money is not three-state' % (where, name))
        if self.has_default:
            if self.optional:
                raise DescriptionError('%s.%s: a member with a default is written without "?"' % (where, name))
            check_default(self.type, self.default, '%s.%s' % (where, name))
        # Whether a body must hold it: neither optional nor given a default.
        self.required = not self.optional and not self.has_default
        self.cpp = name + '_' if name in KEYWORDS else name


def check_default(t, value, where):
    """A default the generated record can start from: a boolean, a number, a text or an empty list."""
    ok = {'boolean': lambda v: isinstance(v, bool),
          'integer': lambda v: isinstance(v, int) and not isinstance(v, bool),
          'int64': lambda v: isinstance(v, int) and not isinstance(v, bool),
          'money': lambda v: isinstance(v, int) and not isinstance(v, bool) and 0 <= v <= MONEY_MAX,
          'string': lambda v: isinstance(v, str)}
    if t.kind == 'list' and value == []:
        return
    if t.kind == 'builtin' and t.name in ok and ok[t.name](value):
        return
    if t.kind == 'named' and isinstance(value, str):
        return  # a text enumeration's value, checked once the enumerations are known
    raise DescriptionError('%s: default %r does not fit the type' % (where, value))


class Record:
    def __init__(self, name, spec, area):
        self.name, self.area = name, area
        self.anonymous = bool(spec.get('anonymous', False))
        self.description = spec.get('description')
        self.members = [Member(n, s, name) for n, s in (spec.get('members') or {}).items()]


class Enum:
    def __init__(self, name, spec):
        self.name = name
        if isinstance(spec, dict):
            self.integer = bool(spec.get('integer', False))
            self.values = list(spec['values'])
        else:
            self.integer = False
            self.values = list(spec)
        if not self.values:
            raise DescriptionError('enumeration %s has no values' % name)
        for v in self.values:
            if self.integer != isinstance(v, int):
                raise DescriptionError('enumeration %s: value %r of the wrong kind' % (name, v))


def field_name(param):
    """dry_run -> DryRun, X-CSRF-Token -> XCSRFToken."""
    return ''.join(p[:1].upper() + p[1:] for p in re.split(r'[-_]', param) if p)


class Param:
    def __init__(self, spec, op):
        self.name = spec['name']
        self.location = spec['in']
        if self.location not in ('path', 'query', 'header'):
            raise DescriptionError('%s: parameter %s: bad location' % (op, self.name))
        schema = spec.get('schema') or {'type': 'string'}
        self.required = True if self.location == 'path' else bool(spec.get('required', False))
        bind = spec.get('x-bind')
        if bind not in (None, 'text', 'nocase', 'open', 'optional', 'none'):
            raise DescriptionError('%s: parameter %s: bad x-bind %s' % (op, self.name, bind))
        if bind in ('optional', 'none') and self.location != 'header':
            raise DescriptionError('%s: parameter %s: x-bind %s only for headers' % (op, self.name, bind))
        if bind == 'optional' and not self.required:
            raise DescriptionError('%s: parameter %s: x-bind optional on an optional header' % (op, self.name))
        self.bound = bind != 'none'
        # Whether the binding refuses the request without it.
        self.bind_required = self.required and bind != 'optional'
        self.nocase = bind == 'nocase'
        self.open = bind == 'open'
        self.description = spec.get('description')
        self.invalid = spec.get('x-invalid')
        # OpenAPI's defaults: simple for path and header, form and exploded for the query.
        self.style = spec.get('style', 'form' if self.location == 'query' else 'simple')
        self.explode = spec.get('explode', self.location == 'query')
        if (self.style, self.explode) != (('form', True) if self.location == 'query' else ('simple', False)):
            raise DescriptionError('%s: parameter %s: style %s explode %s is not supported'
                                   % (op, self.name, self.style, self.explode))
        self.enum = None
        self.list = False
        self.format = schema.get('format')
        if '$ref' in schema:
            self.enum, self.type = schema['$ref'], 'string'
        elif schema.get('type') == 'array':
            self.list, self.type = True, 'array'
            items = schema.get('items')
            if not items:
                raise DescriptionError('%s: parameter %s: a list declares its items' % (op, self.name))
            self.enum = items.get('$ref')
            if not self.enum and items.get('type') != 'string':
                raise DescriptionError('%s: parameter %s: only lists of text or of an enumeration' % (op, self.name))
            self.format = items.get('format')
        else:
            self.type = schema.get('type', 'string')
        if self.type not in ('string', 'integer', 'boolean', 'array'):
            raise DescriptionError('%s: parameter %s: bad type %s' % (op, self.name, self.type))
        # A date-formatted query string is read as a calendar day unless marked as text.
        self.date = (self.location == 'query' and self.type == 'string' and self.format == 'date'
                     and spec.get('x-bind') != 'text')
        if self.location != 'query' and self.type != 'string':
            raise DescriptionError('%s: parameter %s: only text in the path and headers' % (op, self.name))
        if self.list and self.location != 'query':
            raise DescriptionError('%s: parameter %s: lists only in the query' % (op, self.name))
        if self.nocase and not self.enum:
            raise DescriptionError('%s: parameter %s: x-bind nocase only for an enumeration' % (op, self.name))
        limited = self.location == 'query' and (bool(self.enum) or self.format == 'uuid')
        if self.open and not (limited and self.description):
            raise DescriptionError('%s: parameter %s: x-bind open for a described enumeration or id of the query'
                                   % (op, self.name))
        # The query values refused before the operation runs.
        self.checked = limited and not self.open
        if self.invalid is not None and not self.checked:
            raise DescriptionError('%s: parameter %s: x-invalid on a value that is not checked' % (op, self.name))
        self.field = field_name(self.name)
        self.cpp = self.name + '_' if self.name in KEYWORDS else self.name


class Answer:
    def __init__(self, status, spec):
        self.status = int(status)
        self.record = self.download = self.stream = None
        self.disposition = None
        if isinstance(spec, str):
            self.record = spec
        elif isinstance(spec, dict):
            self.record = spec.get('record')
            self.stream = spec.get('stream')
            self.download = spec.get('download')
            self.disposition = spec.get('disposition')


class Operation:
    def __init__(self, name, spec, area):
        self.name, self.area = name, area
        self.interface = spec.get('interface', area)
        if not re.fullmatch(r'[a-z][a-z0-9_]*', self.interface):
            raise DescriptionError('%s: bad interface name %s' % (name, self.interface))
        self.method = spec['method']
        if self.method not in METHODS:
            raise DescriptionError('%s: bad method %s' % (name, self.method))
        self.path = spec['path']
        # Every declared parameter; params are those the binding reads.
        self.declared = [Param(p, name) for p in spec.get('parameters') or []]
        self.params = [p for p in self.declared if p.bound]
        order = {'path': 0, 'query': 1, 'header': 2}
        if [order[p.location] for p in self.declared] != sorted(order[p.location] for p in self.declared):
            raise DescriptionError('%s: parameters must be listed path, query, header' % name)
        in_path = re.findall(r'\{(\w+)\}', self.path)
        declared = [p.name for p in self.params if p.location == 'path']
        if in_path != declared:
            raise DescriptionError('%s: path parameters %s do not match the path %s' % (name, declared, self.path))
        body = spec.get('body')
        self.body = self.raw_body = None
        self.body_required = True
        self.body_max_bytes = None
        if isinstance(body, str):
            self.body = body
        elif isinstance(body, dict):
            self.body = body.get('$ref')
            self.raw_body = body.get('raw')
            self.body_required = bool(body.get('required', True))
            self.body_max_bytes = body.get('max_bytes')
        self.answers = [Answer(s, a) for s, a in (spec.get('answers') or {}).items()]
        self.errors = list(spec.get('errors') or [])
        self.description = spec.get('description')
        # The permissions the caller needs, all of them; stated but none listed: the family's sign-in
        # is enough, which the check tells apart from a permission never written down.
        permission = spec.get('permission')
        self.permission_stated = permission is not None
        self.permission_any = isinstance(permission, dict)
        if self.permission_any:
            if list(permission) != ['any'] or len(permission['any'] or []) < 2:
                raise DescriptionError('%s: permission {any: [...]} lists two or more' % name)
            permission = permission['any']
        self.permissions = [permission] if isinstance(permission, str) else list(permission or [])
        self.query_header = [p for p in self.params if p.location != 'path']

    @property
    def has_params(self):
        return bool(self.query_header)


class API:
    def __init__(self):
        self.enums, self.records, self.maps, self.operations = {}, {}, {}, {}
        self.areas = []
        self.area_errors = {}
        self.area_notes = {}


def load(directory):
    api = API()
    files = sorted(glob.glob(os.path.join(directory, '*.yaml')))
    if not files:
        raise DescriptionError('no description files in %s' % directory)
    for f in files:
        with open(f, encoding='utf-8') as fh:
            doc = yaml.safe_load(fh) or {}
        area = doc.get('area', os.path.splitext(os.path.basename(f))[0])
        if not re.fullmatch(r'[a-z][a-z0-9_]*', area):
            raise DescriptionError('%s: bad area name %s' % (f, area))
        api.areas.append(area)
        api.area_errors[area] = list(doc.get('errors') or [])
        with open(f, encoding='utf-8') as fh:
            first = fh.readline()
        api.area_notes[area] = first[1:].strip() if first.startswith('#') else area
        for n, s in (doc.get('enumerations') or {}).items():
            add(api.enums, n, Enum(n, s), f)
        for n, s in (doc.get('maps') or {}).items():
            add(api.maps, n, (area, parse_type(s, n)), f)
        for n, s in (doc.get('records') or {}).items():
            add(api.records, n, Record(n, s, area), f)
        for n, s in (doc.get('operations') or {}).items():
            add(api.operations, n, Operation(n, s, area), f)
    resolve(api)
    return api


def add(table, name, value, f):
    if name in table:
        raise DescriptionError('%s: %s declared twice' % (f, name))
    table[name] = value


def resolve(api):
    known = set(api.enums) | set(api.records) | set(api.maps)
    clash = (set(api.enums) & set(api.records)) | (set(api.enums) & set(api.maps)) | (set(api.records) & set(api.maps))
    if clash:
        raise DescriptionError('names declared twice: %s' % sorted(clash))
    for r in api.records.values():
        for m in r.members:
            for n in m.type.names():
                if n not in known:
                    raise DescriptionError('%s.%s: unknown type %s' % (r.name, m.name, n))
            if m.has_default and m.type.kind == 'named':
                e = api.enums.get(m.type.name)
                if e is None or e.integer or m.default not in e.values:
                    raise DescriptionError('%s.%s: default %r is no value of %s' % (r.name, m.name, m.default, m.type.name))
    for _, t in api.maps.values():
        for n in t.names():
            if n not in known:
                raise DescriptionError('map: unknown type %s' % n)
    problems = set(api.enums['ProblemType'].values) if 'ProblemType' in api.enums else set()
    for where, listed in [('area %s' % a, e) for a, e in api.area_errors.items()] + \
            [(op.name, op.errors) for op in api.operations.values()]:
        unknown = sorted(set(listed) - problems)
        if unknown:
            raise DescriptionError('%s: errors that are no problem type: %s' % (where, unknown))
    permissions = set(api.enums['Permission'].values) if 'Permission' in api.enums else set()
    routes = {}
    for op in api.operations.values():
        unknown = sorted(set(op.permissions) - permissions)
        if unknown:
            raise DescriptionError('%s: permissions that are no Permission: %s' % (op.name, unknown))
        for p in op.params:
            if p.enum and p.enum not in api.enums:
                raise DescriptionError('%s: parameter %s: unknown enumeration %s' % (op.name, p.name, p.enum))
        for n in [op.body] + [a.record for a in op.answers]:
            if n and n not in api.records:
                raise DescriptionError('%s: unknown record %s' % (op.name, n))
        key = (op.method, re.sub(r'\{\w+\}', '{}', op.path))
        if key in routes:
            raise DescriptionError('%s and %s share %s %s' % (routes[key], op.name, op.method, op.path))
        routes[key] = op.name
