#!/usr/bin/env python3
"""Generates the C++ contract types, parameter records, binding steps and route table from
the API description.

usage: gen.py API_DIR OUT_DIR [--namespace NS] [--include DIR]
              [--openapi FILE --problem-codes problem.cpp --version V [--answers FILE]]

Per area file X.yaml it writes X_types.h, X_types.cpp (enumerations, maps, records and their
JSON readers and writers), X_params.h (parameter records), X_operations.h (the area's
operation interfaces: one, or one per handler set its operations name) and X_routes.cpp
(binding steps, the not-implemented answers and the area's routes); then server.h and
server.cpp (the set of every interface, the adapter and HandlerWithOptions). A file whose text is unchanged is
left untouched, so a change to one area does not rebuild the others. With --openapi it also
writes the whole description as an OpenAPI 3.1 document (openapi.py), and with --answers the
answers that document declares, as a table for the tests."""
import os
import re
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import model  # noqa: E402

NS = 'velmora::http::api'
INCLUDE = 'http/api/contract'
HEADER = '// Generated from the API description by api/gen/gen.py. Do not edit.\n'


def write(path, text):
    if os.path.exists(path):
        with open(path, encoding='utf-8') as f:
            if f.read() == text:
                return
    tmp = path + '.tmp'
    with open(tmp, 'w', encoding='utf-8') as f:
        f.write(text)
    os.replace(tmp, path)


def cstr(s):
    return '"' + s.replace('\\', '\\\\').replace('"', '\\"') + '"'


def const_name(value, integer):
    if integer:
        return 'N%d' % value
    parts = [p for p in re.split(r'[^A-Za-z0-9]+', value) if p]
    name = ''.join(p[:1].upper() + p[1:] for p in parts) or 'Empty'
    return 'V' + name if name[0].isdigit() else name


BUILTIN_CPP = {'string': 'std::string', 'integer': 'int', 'int64': 'std::int64_t', 'number': 'double',
               'boolean': 'bool', 'date': 'calendar::Date', 'date-time': 'Instant', 'email': 'std::string',
               'decimal': 'std::string', 'object': 'Json', 'money': 'std::int64_t', 'signed-money': 'std::int64_t'}


def cpp_type(t):
    if t.kind == 'builtin':
        return BUILTIN_CPP[t.name]
    if t.kind == 'list':
        return 'std::vector<%s>' % cpp_type(t.item)
    if t.kind == 'map':
        return 'std::map<std::string, %s>' % cpp_type(t.item)
    return t.name


def member_type(m):
    base = cpp_type(m.type)
    if m.three_state:
        return 'Tristate<%s>' % base
    return 'std::optional<%s>' % base if m.optional else base


def member_init(m):
    """The member's initialiser: its default, or the type's zero value."""
    if not m.has_default or m.default == [] or m.default is False or m.default == 0 or m.default == '':
        return '{}'
    if isinstance(m.default, bool):
        return '{true}'
    if isinstance(m.default, int):
        return '{%d}' % m.default
    if m.type.kind == 'named':
        return '{std::string(%s)}' % cstr(m.default)
    return '{%s}' % cstr(m.default)


def member_read(m):
    """The statements that read member m of j into out."""
    email = m.type.kind == 'builtin' and m.type.name == 'email'
    if email:
        extra = ', false' if m.has_default else ''
        lines = ['ReadEmailMember(j, %s, out.%s, faults%s);' % (cstr(m.name), m.cpp, extra)]
    else:
        fn = 'ReadDefaulted' if m.has_default else 'ReadMember'
        lines = ['%s(j, %s, out.%s, faults);' % (fn, cstr(m.name), m.cpp)]
    money = m.type.money()
    if money:
        lines.append('CheckMoney(faults, %s, out.%s, %s);' % (cstr(m.name), m.cpp, str(money == 'signed-money').lower()))
    return lines


class Gen:
    def __init__(self, api, out):
        self.api, self.out = api, out
        self.owner = {}
        for n, r in api.records.items():
            self.owner[n] = r.area
        for n in api.enums:
            self.owner[n] = self.enum_area[n] if hasattr(self, 'enum_area') else None

    def run(self, api_dir):
        # Which area declares each name.
        import yaml
        self.by_area = {a: {'enums': [], 'maps': [], 'records': [], 'ops': []} for a in self.api.areas}
        for f in sorted(os.listdir(api_dir)):
            if not f.endswith('.yaml'):
                continue
            with open(os.path.join(api_dir, f), encoding='utf-8') as fh:
                doc = yaml.safe_load(fh) or {}
            area = doc.get('area', f[:-5])
            for key, kind in (('enumerations', 'enums'), ('maps', 'maps'), ('records', 'records'),
                              ('operations', 'ops')):
                for n in (doc.get(key) or {}):
                    self.by_area[area][kind].append(n)
                    self.owner[n] = area
        self.check_area_cycles()
        self.group_interfaces()
        for area in self.api.areas:
            self.types(area)
            self.params(area)
            self.operations(area)
            self.routes(area)
        self.server()

    def group_interfaces(self):
        """The interfaces in order of their first operation, each with its area and operations."""
        self.interfaces, self.iface_area, self.iface_ops = [], {}, {}
        for area in self.api.areas:
            for n in self.by_area[area]['ops']:
                op = self.api.operations[n]
                i = op.interface
                if i not in self.iface_area:
                    self.iface_area[i] = area
                    self.interfaces.append(i)
                    self.iface_ops[i] = []
                elif self.iface_area[i] != area:
                    raise model.DescriptionError('%s: interface %s belongs to area %s' % (n, i, self.iface_area[i]))
                self.iface_ops[i].append(op)
        names = {}
        for i in self.interfaces:
            if camel(i) in names:
                raise model.DescriptionError('interfaces %s and %s give one name' % (names[camel(i)], i))
            names[camel(i)] = i

    def deps(self, area):
        """Areas whose types the area's types use."""
        out = set()
        for n in self.by_area[area]['records']:
            for m in self.api.records[n].members:
                for t in m.type.names():
                    out.add(self.owner[t])
        for n in self.by_area[area]['maps']:
            for t in self.api.maps[n][1].names():
                out.add(self.owner[t])
        out.discard(area)
        return out

    def param_deps(self, area):
        out = set()
        for n in self.by_area[area]['ops']:
            for p in self.api.operations[n].params:
                if p.enum:
                    out.add(self.owner[p.enum])
        return out

    def check_area_cycles(self):
        state = {}

        def visit(a, chain):
            if state.get(a) == 'done':
                return
            if state.get(a) == 'open':
                raise model.DescriptionError('areas use each other\'s records: %s' % ' -> '.join(chain + [a]))
            state[a] = 'open'
            for d in sorted(self.deps(a)):
                visit(d, chain + [a])
            state[a] = 'done'
        for a in self.api.areas:
            visit(a, [])

    def ordered_records(self, area):
        names = self.by_area[area]['records']
        local = set(names)
        done, order, open_ = set(), [], set()

        def visit(n, chain):
            if n in done:
                return
            if n in open_:
                raise model.DescriptionError('records contain each other: %s' % ' -> '.join(chain + [n]))
            open_.add(n)
            for m in self.api.records[n].members:
                for t in m.type.names():
                    if t in local:
                        visit(t, chain + [n])
            open_.discard(n)
            done.add(n)
            order.append(n)
        for n in sorted(names):
            visit(n, [])
        return order

    # --- types -----------------------------------------------------------------------------
    def types(self, area):
        a = self.by_area[area]
        h = [HEADER, '#pragma once', '#include <cstdint>', '#include <map>', '#include <optional>',
             '#include <string>', '#include <string_view>', '#include <vector>', '',
             '#include "core/time.h"', '#include "calendar/date.h"', '#include "http/api/enum.h"',
             '#include "http/api/json.h"']
        for d in sorted(self.deps(area)):
            h.append('#include "%s/%s_types.h"' % (INCLUDE, d))
        h += ['', 'namespace %s {' % NS, '']
        c = [HEADER, '#include "%s/%s_types.h"' % (INCLUDE, area), '', 'namespace %s {' % NS, '']
        for n in a['enums']:
            self.enum(self.api.enums[n], h)
        for n in a['maps']:
            h.append('using %s = std::map<std::string, %s>;' % (n, cpp_type(self.api.maps[n][1])))
        if a['maps']:
            h.append('')
        for n in self.ordered_records(area):
            self.record(self.api.records[n], h, c)
        h += ['}  // namespace %s' % NS, '']
        c += ['}  // namespace %s' % NS, '']
        write(os.path.join(self.out, '%s_types.h' % area), '\n'.join(h))
        write(os.path.join(self.out, '%s_types.cpp' % area), '\n'.join(c))

    def enum(self, e, h):
        base = 'IntEnum' if e.integer else 'TextEnum'
        names = [const_name(v, e.integer) for v in e.values]
        if len(set(names)) != len(names):
            raise model.DescriptionError('enumeration %s: two values give one constant name' % e.name)
        vals = ', '.join(str(v) if e.integer else cstr(v) for v in e.values)
        vtype = 'int' if e.integer else 'std::string_view'
        h.append('struct %s : %s<%s> {' % (e.name, base, e.name))
        h.append('  using %s::%s;' % (base, base))
        h.append('  static constexpr %s kValues[] = {%s};' % (vtype, vals))
        for nm in names:
            h.append('  static const %s %s;' % (e.name, nm))
        h.append('};')
        for nm, v in zip(names, e.values):
            h.append('inline const %s %s::%s{%s};' % (e.name, e.name, nm, v if e.integer else cstr(v)))
        h.append('')

    def record(self, r, h, c):
        h.append('struct %s {' % r.name)
        for m in r.members:
            h.append('  %s %s%s;' % (member_type(m), m.cpp, member_init(m)))
        h.append('')
        h.append('  bool operator==(const %s&) const = default;' % r.name)
        h.append('};')
        h.append('void ReadJSON(const Json& j, %s& out);' % r.name)
        h.append('Json WriteJSON(const %s& v);' % r.name)
        h.append('void WriteJSON(JSONWriter& w, const %s& v);' % r.name)
        h.append('')
        c.append('void ReadJSON(const Json& j, %s& out) {' % r.name)
        c.append('  RequireObject(j);')
        c.append('  Faults faults;')
        for m in r.members:
            c += ['  ' + line for line in member_read(m)]
        c.append('  faults.ThrowIfAny();')
        c.append('}')
        c.append('')
        c.append('Json WriteJSON(const %s& v) {' % r.name)
        c.append('  Json j = Json::object();')
        for m in r.members:
            c.append('  WriteMember(j, %s, v.%s);' % (cstr(m.name), m.cpp))
        c.append('  return j;')
        c.append('}')
        c.append('')
        # Members in ascending byte order of their names, the order of the tree's objects.
        c.append('void WriteJSON(JSONWriter& w, const %s& v) {' % r.name)
        c.append('  w.BeginObject();')
        for m in sorted(r.members, key=lambda m: m.name.encode()):
            c.append('  WriteMember(w, %s, v.%s);' % (cstr(m.name), m.cpp))
        c.append('  w.EndObject();')
        c.append('}')
        c.append('')

    # --- parameters ------------------------------------------------------------------------
    def param_type(self, p):
        if p.date:
            t = 'calendar::Date'
        elif p.enum:
            t = '::%s::%s' % (NS, p.enum)
        elif p.type == 'integer':
            t = 'std::int64_t'
        elif p.type == 'boolean':
            t = 'bool'
        else:
            t = 'std::string'
        if p.list:
            t = 'std::vector<%s>' % t
        return t if p.bind_required else 'std::optional<%s>' % t

    def params(self, area):
        h = [HEADER, '#pragma once', '#include <cstdint>', '#include <optional>', '#include <string>',
             '#include <vector>', '', '#include "calendar/date.h"']
        for d in sorted(self.param_deps(area)):
            h.append('#include "%s/%s_types.h"' % (INCLUDE, d))
        h += ['', 'namespace %s {' % NS, '']
        for n in self.by_area[area]['ops']:
            op = self.api.operations[n]
            if not op.has_params:
                continue
            h.append('struct %sParams {' % n)
            for p in op.query_header:
                h.append('  %s %s{};' % (self.param_type(p), p.field))
            h.append('};')
            h.append('')
        h += ['}  // namespace %s' % NS, '']
        write(os.path.join(self.out, '%s_params.h' % area), '\n'.join(h))

    def args(self, op):
        """(type, name) of the operation's arguments."""
        out = [('ResponseWriter&', 'w'), ('Request&', 'r')]
        for p in op.params:
            if p.location == 'path':
                out.append((p.enum if p.enum else 'std::string', p.cpp))
        if op.has_params:
            out.append(('%sParams' % op.name, 'params'))
        return out

    def query_check(self, p):
        values = '::%s::%s::kValues' % (NS, p.enum) if p.enum else '{}'
        return '{%s, %s, %s, %s, %s}' % (cstr(p.name), values, cstr(p.invalid or ''),
                                         str(p.list).lower(), str(p.nocase).lower())

    def param_info(self, p):
        kind = 'date' if p.date else p.type
        values = '::%s::%s::kValues' % (NS, p.enum) if p.enum else '{}'
        return '{%s, %s, %s, %s, %s, %s, %s, %s}' % (
            cstr(p.name), cstr(p.location), cstr(kind), cstr(p.format or ''), str(p.required).lower(),
            str(p.bind_required).lower(), str(p.open).lower(), values)

    def signature(self, op):
        return ', '.join('%s %s' % a for a in self.args(op))

    def operations(self, area):
        ifaces = [i for i in self.interfaces if self.iface_area[i] == area]
        ops = [op for i in ifaces for op in self.iface_ops[i]]
        h = [HEADER, '#pragma once', '#include <string>', '', '#include "http/api/http.h"',
             '#include "%s/%s_params.h"' % (INCLUDE, area)]
        for a in sorted({self.owner[p.enum] for op in ops for p in op.params if p.location == 'path' and p.enum}):
            h.append('#include "%s/%s_types.h"' % (INCLUDE, a))
        h += ['', 'namespace %s {' % NS, '']
        for i in ifaces:
            name = camel(i)
            h += ['// One method per operation; each writes its whole answer.',
                  'class %sOperations {' % name, ' public:', '  virtual ~%sOperations() = default;' % name]
            for op in self.iface_ops[i]:
                h.append('  virtual void %s(%s) = 0;' % (op.name, self.signature(op)))
            h += ['};', '',
                  '// Answers each with the problem not_implemented; a handler set that builds only some',
                  '// derives from it and overrides those.',
                  'class Unimplemented%s : public %sOperations {' % (name, name), ' public:']
            for op in self.iface_ops[i]:
                h.append('  void %s(%s) override;' % (op.name, self.signature(op)))
            h += ['};', '']
        h += ['}  // namespace %s' % NS, '']
        write(os.path.join(self.out, '%s_operations.h' % area), '\n'.join(h))

    def routes(self, area):
        ops = [self.api.operations[n] for n in self.by_area[area]['ops']]
        c = [HEADER, '#include "%s/server.h"' % INCLUDE, '', 'namespace %s {' % NS, '']
        for op in ops:
            unnamed = ', '.join(t + (' ' + n if n in ('w', 'r') else '') for t, n in self.args(op))
            c.append('void Unimplemented%s::%s(%s) {' % (camel(op.interface), op.name, unnamed))
            c.append('  WriteNotImplemented(w, r);')
            c.append('}')
            c.append('')
        for op in ops:
            c.append('void OperationsWrapper::%s(ResponseWriter& w, Request& r) const {' % op.name)
            paths = [p for p in op.params if p.location == 'path']
            for p in paths:
                c.append('  %s %s;' % (p.enum if p.enum else 'std::string', p.cpp))
            if op.has_params:
                c.append('  %sParams params;' % op.name)
            if op.params:
                c.append('  try {')
                for p in paths:
                    if p.enum:
                        c.append('    %s = BindPathEnum<%s>(r, %s);' % (p.cpp, p.enum, cstr(p.name)))
                    else:
                        c.append('    %s = BindPath(r, %s);' % (p.cpp, cstr(p.name)))
                queries = [p for p in op.params if p.location == 'query']
                if queries:
                    c.append('    const QueryValues query = ParseQuery(r.raw_query);')
                for p in queries:
                    c.append('    BindQuery(query, %s, %s, params.%s);' % (cstr(p.name), str(p.bind_required).lower(), p.field))
                for p in op.params:
                    if p.location == 'header':
                        c.append('    BindHeader(r, %s, %s, params.%s);' % (cstr(p.name), str(p.bind_required).lower(), p.field))
                checked = [p for p in queries if p.checked]
                if checked:
                    c.append('    static constexpr QueryCheck kChecks[] = {')
                    for p in checked:
                        c.append('        %s,' % self.query_check(p))
                    c.append('    };')
                    c.append('    CheckQuery(query, kChecks);')
                c.append('  } catch (const BindError& e) {')
                c.append('    ErrorHandlerFunc(w, r, e);')
                c.append('    return;')
                c.append('  }')
            call = ['w2', 'r2'] + ['std::move(%s)' % p.cpp for p in paths] + (['std::move(params)'] if op.has_params else [])
            c.append('  Serve(w, r, [&](ResponseWriter& w2, Request& r2) { Sets.%s->%s(%s); });'
                     % (camel(op.interface), op.name, ', '.join(call)))
            c.append('}')
            c.append('')
        c.append('void Register%sRoutes(Router& router, const std::string& base,' % camel(area))
        c.append('    const std::shared_ptr<const OperationsWrapper>& wrapper) {')
        if not ops:
            c.append('  (void)router;')
            c.append('  (void)base;')
            c.append('  (void)wrapper;')
        for op in ops:
            c.append('  router.Handle(%s, base + %s, [wrapper](ResponseWriter& w, Request& r) { wrapper->%s(w, r); });'
                     % (cstr(op.method), cstr(op.path), op.name))
        c.append('}')
        c.append('')
        c += ['}  // namespace %s' % NS, '']
        write(os.path.join(self.out, '%s_routes.cpp' % area), '\n'.join(c))

    # --- server ----------------------------------------------------------------------------
    def server(self):
        ops = [self.api.operations[n] for a in self.api.areas for n in self.by_area[a]['ops']]
        h = [HEADER, '#pragma once', '#include <array>', '#include <memory>', '#include <span>', '#include <string>',
             '#include <string_view>', '#include <type_traits>', '', '#include "http/api/bind.h"',
             '#include "http/api/http.h"', '#include "http/api/router.h"', '#include "http/api/wrapper.h"']
        for a in self.api.areas:
            h.append('#include "%s/%s_operations.h"' % (INCLUDE, a))
        names = [camel(i) for i in self.interfaces]
        h += ['', 'namespace %s {' % NS, '',
              '// Every operation answers not_implemented; a stand-in derives from it and overrides',
              '// what it answers.',
              'class Unimplemented' + (' : ' + ', '.join('public Unimplemented%s' % n for n in names) if names else '')
              + ' {};', '',
              '// The implementation of each interface; an absent one answers not_implemented throughout.',
              'struct OperationSets {', '  OperationSets() = default;',
              '  // Every interface the handler set implements.', '  template <class T>',
              '    requires(!std::is_same_v<std::remove_cv_t<T>, OperationSets>)',
              '  OperationSets(T& handler) {  // NOLINT(google-explicit-constructor): a set stands for its interfaces']
        if not names:
            h.append('    (void)handler;')
        for n in names:
            h.append('    if constexpr (std::is_base_of_v<%sOperations, T>) %s = &handler;' % (n, n))
        h.append('  }')
        h.append('')
        for n in names:
            h.append('  %sOperations* %s = nullptr;' % (n, n))
        h += ['};', '',
              '// Binds each operation\'s parameters and calls the operation; shared by every route.',
              'class OperationsWrapper : public WrapperBase {', ' public:',
              '  OperationsWrapper(OperationSets sets, std::vector<Middleware> middlewares, ErrorHandler error_handler)',
              '      : WrapperBase(std::move(middlewares), std::move(error_handler)), Sets(sets) {}',
              '']
        for op in ops:
            h.append('  void %s(ResponseWriter& w, Request& r) const;' % op.name)
        h += ['', '  // None absent.', '  OperationSets Sets;', '};', '',
              'struct OperationInfo {', '  std::string_view name;', '  std::string_view method;',
              '  std::string_view path;',
              '  // The request body: a record\'s name, a media type read raw, or empty for none.',
              '  std::string_view body;',
              '  bool body_raw;',
              '  bool body_required;',
              '  // The largest body the operation takes; 0: the server\'s own limit.',
              '  std::size_t max_body_bytes;',
              '  // Every declared parameter, in declared order.',
              '  std::span<const ParamInfo> params;',
              '  // The permissions the description says its caller needs: all of them, or one when any.',
              '  std::span<const std::string_view> permissions;',
              '  bool permissions_any;', '};', '',
              '// Every operation, in the order of registration.',
              'extern const std::array<OperationInfo, %d> kOperations;' % len(ops), '',
              '// The reader of every record by its name, for the checks that hold them to the document.',
              'struct RecordReader {', '  std::string_view name;', '  void (*read)(const Json& j);', '};',
              'extern const std::array<RecordReader, %d> kRecordReaders;' % len(self.api.records), '',
              '// Registers every operation on the options\' router (or a new one) and returns it as',
              '// one handler, which keeps the router and the adapter alive; the sets must outlive it.',
              'api::Handler HandlerWithOptions(OperationSets sets, RouterOptions options);', '']
        for a in self.api.areas:
            h.append('void Register%sRoutes(Router& router, const std::string& base,' % camel(a))
            h.append('    const std::shared_ptr<const OperationsWrapper>& wrapper);')
        h += ['', '}  // namespace %s' % NS, '']
        write(os.path.join(self.out, 'server.h'), '\n'.join(h))
        c = [HEADER, '#include "%s/server.h"' % INCLUDE, '']
        for a in self.api.areas:
            c.append('#include "%s/%s_types.h"' % (INCLUDE, a))
        c += ['', 'namespace %s {' % NS, '', 'namespace {', '']
        for op in ops:
            if op.declared:
                c.append('constexpr ParamInfo k%sParams[] = {' % op.name)
                for p in op.declared:
                    c.append('    %s,' % self.param_info(p))
                c.append('};')
            if op.permissions:
                c.append('constexpr std::string_view k%sPermissions[] = {%s};'
                         % (op.name, ', '.join(cstr(p) for p in op.permissions)))
        c += ['', '}  // namespace', '', 'const std::array<OperationInfo, %d> kOperations = {{' % len(ops)]
        for op in ops:
            body = op.raw_body or op.body or ''
            c.append('    {%s, %s, %s, %s, %s, %s, %d, %s, %s, %s},' % (
                cstr(op.name), cstr(op.method), cstr(op.path), cstr(body), str(bool(op.raw_body)).lower(),
                str(bool(body) and op.body_required).lower(), op.body_max_bytes or 0,
                'k%sParams' % op.name if op.declared else '{}',
                'k%sPermissions' % op.name if op.permissions else '{}', str(op.permission_any).lower()))
        c += ['}};', '', 'const std::array<RecordReader, %d> kRecordReaders = {{' % len(self.api.records)]
        for name in sorted(self.api.records):
            c.append('    {%s, [](const Json& j) { %s v; ReadJSON(j, v); }},' % (cstr(name), name))
        c += ['}};', '',
              'api::Handler HandlerWithOptions(OperationSets sets, RouterOptions options) {',
              '  static Unimplemented none;',
              '  const OperationSets fallback(none);']
        for n in [camel(i) for i in self.interfaces]:
            c.append('  if (sets.%s == nullptr) sets.%s = fallback.%s;' % (n, n, n))
        if not self.interfaces:
            c.append('  (void)fallback;')
        c += ['  std::shared_ptr<Router> router = options.BaseRouter ? options.BaseRouter : std::make_shared<Router>();',
              '  auto wrapper = std::make_shared<const OperationsWrapper>(',
              '      sets, std::move(options.Middlewares), std::move(options.ErrorHandlerFunc));']
        for a in self.api.areas:
            c.append('  Register%sRoutes(*router, options.BaseURL, wrapper);' % camel(a))
        c += ['  return [router](ResponseWriter& w, Request& r) { router->ServeHTTP(w, r); };', '}', '',
              '}  // namespace %s' % NS, '']
        write(os.path.join(self.out, 'server.cpp'), '\n'.join(c))


def camel(area):
    return ''.join(p[:1].upper() + p[1:] for p in area.split('_'))


def main():
    global NS, INCLUDE
    import argparse
    ap = argparse.ArgumentParser(usage=__doc__)
    ap.add_argument('api_dir')
    ap.add_argument('out')
    ap.add_argument('--namespace', default=NS)
    ap.add_argument('--include', default=INCLUDE, help='the output folder as written in #include')
    ap.add_argument('--openapi', help='also write the OpenAPI document to this file')
    ap.add_argument('--problem-codes', help='the problem code table the document takes the statuses from')
    ap.add_argument('--version', default='0.0.0', help='the version the document names')
    ap.add_argument('--answers', help='with --openapi: also write the answers it declares as a C++ table')
    args = ap.parse_args()
    if args.openapi and not args.problem_codes:
        ap.error('--openapi needs --problem-codes')
    api_dir, out, NS, INCLUDE = args.api_dir, args.out, args.namespace, args.include
    try:
        api = model.load(api_dir)
        os.makedirs(out, exist_ok=True)
        Gen(api, out).run(api_dir)
        if args.openapi:
            import openapi
            openapi.write(api, args.openapi, args.problem_codes, args.version, args.answers)
    except (model.DescriptionError, ValueError) as e:
        print('gen: %s' % e, file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
