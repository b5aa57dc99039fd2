#!/usr/bin/env python3
"""Schema generator: reads one XML Schema of the engine and writes its binding.

Output (into the given directory, named after the schema file P; zet:prefix names the records):
  P.h, P.cpp       records with presence words, their operations and Equal,
                   enumerations, vector instances, parse callbacks, descriptor
                   tables and the document entry points;
  PCompact.xsd     the same schema with every element under its compact name;
  PTestRandom.h    random record filling and a one-type schema per record, for tests.
Standard library only.
"""
import copy
import os
import re
import sys
import xml.etree.ElementTree as ET

XS = '{http://www.w3.org/2001/XMLSchema}'
ZET = '{http://norvu.example/ns/ZetGenerator}'
NAMESPACE_BASE = 'http://norvu.example'

# xs type -> (member kind, type descriptor)
BUILTINS = {
    'unsignedInt': ('u32', 'ZetXsdTypeUint'), 'int': ('i32', 'ZetXsdTypeInt'),
    'unsignedShort': ('u16', 'ZetXsdTypeUint16'), 'long': ('i64', 'ZetXsdTypeInt64'),
    'unsignedLong': ('u64', 'ZetXsdTypeUint64'), 'boolean': ('bool', 'ZetXsdTypeBoolean'),
    'string': ('string', 'ZetXsdTypeString'), 'normalizedString': ('string', 'ZetXsdTypeNormalizedString'),
    'anyURI': ('string', 'ZetXsdTypeAnyUri'), 'duration': ('string', 'ZetXsdTypeDuration'),
    'NMTOKEN': ('string', 'ZetXsdTypeNmToken'), 'base64Binary': ('base64', 'ZetXsdTypeBase64'),
    # Read and held as an unsigned 32-bit number; random test values start at 1.
    'positiveInteger': ('u32', 'ZetXsdTypeUint'),
    # Text that may carry markup: held as a string, written escaped.
    'anyType': ('string', 'ZetXsdTypeAnyType'),
}
# kind -> (C type, converter, element writer)
KINDS = {
    'u32': ('uint32_t', 'ZetUintConvXml2C', 'ZetUintConvC2Xml'),
    'i32': ('int32_t', 'ZetIntConvXml2C', 'ZetIntConvC2Xml'),
    'u16': ('uint16_t', 'ZetUint16ConvXml2C', 'ZetUint16ConvC2Xml'),
    'i64': ('int64_t', 'ZetInt64ConvXml2C', 'ZetInt64ConvC2Xml'),
    'u64': ('uint64_t', 'ZetUint64ConvXml2C', 'ZetUint64ConvC2Xml'),
    'bool': ('ZetBool', 'ZetBoolConvXml2C', 'ZetBoolConvC2Xml'),
    'string': ('ZetString', 'ZetStringConvXml2C', 'ZetStringConvC2Xml'),
    'base64': ('ZetDataBuffer', 'ZetDataBufferConvXml2C', 'ZetDataBufferConvC2Xml'),
}


def cap(name):
    return name[0].upper() + name[1:]


def ident(text):
    """An enumeration text as part of a C name ("Show Self" -> Show_Self)."""
    return re.sub(r'\W', '_', text)


class Member:
    """An element or attribute of a record: kind is a KINDS key, 'enum' or 'record'."""

    def __init__(self, name, kind, ctype, descriptor, optional, repeated=False, compact=None,
                 enum=None, record=None, catch_all=False, member=None, default=None, required_attr=False, field=None):
        self.name, self.kind, self.ctype, self.descriptor = name, kind, ctype, descriptor
        self.optional, self.repeated, self.compact = optional, repeated, compact
        self.enum, self.record, self.catch_all = enum, record, catch_all
        # api names the accessors; field the record member, which zet:field sets apart where the
        # name is taken by the record itself (a member "presence" beside the presence word).
        self.api = member or name
        self.field = field or self.api
        self.default, self.bit, self.upper, self.lower = default, None, None, None
        self.is_base, self.group, self.record_group = False, None, None

    @property
    def value_type(self):
        return 'ZetVector<%s>' % self.ctype if self.repeated else self.ctype

    @property
    def text(self):
        return self.kind == 'string' and not self.repeated


class Schema:
    def __init__(self, path):
        root = ET.parse(path).getroot()
        self.prefix = root.get(ZET + 'prefix')
        self.namespace = root.get('targetNamespace')
        self.qualified = root.get('elementFormDefault') == 'qualified'
        self.file = os.path.basename(path)
        # Files, entry points and the namespace macro are named after the schema file; the
        # prefix names the records (ZetPacket.xsd holds ZetPacket, ZetRequest ... under "Zet").
        self.entry = os.path.splitext(self.file)[0]
        self.enums, self.aliases, self.types, self.order, self.roots = {}, {}, {}, [], []
        # Enumerations that read a text outside their list as this value (zet:unknown) instead of refusing it;
        # the value one past the list keeps such texts apart from every listed one.
        self.unknown = {}
        self.bounds, self.lower = {}, {}
        # Unsigned numbers read with the base their prefix gives (zet:radix="prefix"): "0x10" is 16.
        self.prefixed = set()
        self.checked = root.get(ZET + 'checkedVectors') == 'true'
        # Vocabularies this one refers to: namespace prefix -> their Schema.
        self.imports = {}
        spaces = {p: uri for _, (p, uri) in ET.iterparse(path, events=['start-ns'])}
        for imp in root.findall(XS + 'import'):
            other = Schema(os.path.join(os.path.dirname(os.path.abspath(path)), imp.get('schemaLocation')))
            for p, uri in spaces.items():
                if uri == imp.get('namespace'):
                    self.imports[p] = other
        for st in root.findall(XS + 'simpleType'):
            r = st.find(XS + 'restriction')
            values = [e.get('value') for e in r.findall(XS + 'enumeration')]
            if values and r.get('base').split(':')[1] != 'string':
                # Listed numbers are documentation, not enforced: the base number type.
                self.aliases[st.get('name')] = r.get('base').split(':')[1]
                self.bounds[st.get('name')] = max(int(v) for v in values)
            elif values:
                self.enums[st.get('name')] = values
                if st.get(ZET + 'unknown') is not None:
                    unknown = int(st.get(ZET + 'unknown'))
                    if not 0 <= unknown <= len(values):
                        sys.exit('%s: zet:unknown of %s is outside its list' % (path, st.get('name')))
                    self.unknown[st.get('name')] = unknown
            else:
                self.aliases[st.get('name')] = r.get('base').split(':')[1]
                if st.get(ZET + 'radix') == 'prefix':
                    if self.aliases[st.get('name')] != 'unsignedInt':
                        sys.exit('%s: zet:radix of %s needs xs:unsignedInt' % (path, st.get('name')))
                    self.prefixed.add(st.get('name'))
                top = r.find(XS + 'maxInclusive')
                if top is not None:
                    self.bounds[st.get('name')] = int(top.get('value'))
                bottom = r.find(XS + 'minInclusive')
                if bottom is not None and int(bottom.get('value')) != 0:
                    self.lower[st.get('name')] = int(bottom.get('value'))
        self.raw = {ct.get('name'): ct for ct in root.findall(XS + 'complexType')}
        for name in self.raw:
            self.complex(name)
        self.roots = [(e.get('name'), e.get('type').split(':')[1]) for e in root.findall(XS + 'element')]

    def complex_ref(self, ref):
        """The record type a qualified reference names, in this vocabulary or an imported one."""
        ns, name = ref.split(':')
        return (self.imports[ns] if ns in self.imports else self).complex(name)

    def simple(self, ref):
        ns, name = ref.split(':')
        if ns in self.imports:
            return self.imports[ns].simple(ref)
        if ns == 'xs':
            kind, desc = BUILTINS[name]
            return kind, KINDS[kind][0], '&' + desc, None
        if name in self.enums:
            return 'enum', self.prefix + name, '&%s%sType' % (self.prefix, name), self.prefix + name
        if name in self.aliases:
            kind, desc = BUILTINS[self.aliases[name]]
            if name in self.prefixed:
                desc = 'ZetXsdTypeUintPrefixed'
            return kind, KINDS[kind][0], '&' + desc, None
        return None

    def bound(self, m, ref):
        """Range of a restricted number, for random test values."""
        name = ref.split(':')[1]
        m.upper, m.lower = self.bounds.get(name), self.lower.get(name)
        if ref.split(':')[0] == 'xs' and name == 'positiveInteger':
            m.lower = 1
        return m

    @staticmethod
    def number(t):
        """Presence bits in schema order, counted separately for elements and attributes."""
        for group in (t['elements'], t['attributes']):
            bit = 1
            for m in group:
                if m.optional:
                    m.bit, bit = bit, bit << 1

    def choice_type(self, name, choice, t=None):
        """A tagged union: one alternative per element, the kept catch-all last."""
        if t is None:
            t = {'name': self.prefix + name, 'elements': [], 'attributes': [], 'content': None, 'base': None,
                 'base_attributes': [], 'seq_min': 1, 'vector': False, 'choice': True}
        t['choice'] = True
        t['seq_min'] = int(choice.get('minOccurs', '1'))
        alternatives, kept = [], []
        for e in choice:
            if e.tag == XS + 'any':
                kept.append(Member('unparsed', 'string', 'ZetString', '&ZetXsdTypeAnyType', False, catch_all=True))
                continue
            simple = self.simple(e.get('type'))
            # An alternative may repeat: it then holds a vector of its type.
            repeated = e.get('maxOccurs', '1') != '1'
            if simple:
                kind, ctype, desc, enum = simple
                m = Member(e.get('name'), kind, ctype, desc, False, repeated, e.get(ZET + 'compact'), enum=enum)
            else:
                sub = self.complex_ref(e.get('type'))
                sub['vector'] = sub['vector'] or repeated
                m = Member(e.get('name'), 'record', sub['name'], '&%sType' % sub['name'], False, repeated,
                           e.get(ZET + 'compact'), record=sub)
            alternatives.append(m)
        t['elements'] = alternatives + kept
        self.types[name] = t
        self.order.append(t)
        return t

    def complex(self, name):
        if name in self.types:
            return self.types[name]
        ct = self.raw[name]
        t = {'name': self.prefix + name, 'elements': [], 'attributes': [], 'content': None, 'base': None,
             'base_attributes': [], 'seq_min': 1, 'vector': ct.get(ZET + 'vector') == 'true', 'choice': False}
        holder = ct
        sc = ct.find(XS + 'simpleContent')
        if sc is not None:
            ext = sc.find(XS + 'extension')
            kind, ctype, desc, enum = self.simple(ext.get('base'))
            t['content'] = Member('value', kind, ctype, desc, False, enum=enum)
            holder = ext
        choice = ct.find(XS + 'choice')
        if choice is not None:
            return self.choice_type(name, choice, t)
        base = None
        cc = ct.find(XS + 'complexContent')
        if cc is not None:
            # An extension: the base's members come first, copied into this record.
            holder = cc.find(XS + 'extension')
            base = self.complex_ref(holder.get('base'))
        seq = holder.find(XS + 'sequence')
        if seq is not None:
            t['seq_min'] = int(seq.get('minOccurs', '1'))
            for e in seq:
                if e.tag == XS + 'sequence':
                    # A nested group with a record of its own, named by zet:type; its elements are written
                    # directly inside this element, without an element of the group's own.
                    group = {'name': self.prefix + e.get(ZET + 'type'), 'elements': [], 'attributes': [],
                             'content': None, 'base': None, 'base_attributes': [], 'seq_min': 1, 'vector': False,
                             'choice': False}
                    for g in e:
                        simple = self.simple(g.get('type'))
                        kind, ctype, desc, enum = simple
                        group['elements'].append(Member(g.get('name'), kind, ctype, desc, g.get('minOccurs', '1') == '0',
                                                        g.get('maxOccurs', '1') != '1', g.get(ZET + 'compact'),
                                                        enum=enum))
                    self.number(group)
                    self.types[e.get(ZET + 'type')] = group
                    self.order.append(group)
                    m = Member(e.get(ZET + 'member'), 'record', group['name'], '&%sType' % group['name'],
                               e.get('minOccurs', '1') == '0', record=group)
                    m.record_group = group
                    t['elements'].append(m)
                    continue
                if e.tag == XS + 'choice':
                    # An inline choice group: its union type is named by zet:type, its field by zet:member.
                    union = self.choice_type(e.get(ZET + 'type'), e)
                    repeated = e.get('maxOccurs', '1') != '1'
                    union['vector'] = union['vector'] or repeated
                    union['group_max'] = 'ZET_XSD_UNBOUNDED' if repeated else '1'
                    m = Member(e.get(ZET + 'member'), 'record', union['name'], '&%sType' % union['name'],
                               e.get('minOccurs', '1') == '0', repeated, record=union)
                    m.group = union
                    t['elements'].append(m)
                    continue
                if e.tag == XS + 'any':
                    # Repeated: kept undeclared elements. Single: one element held as raw text (a payload).
                    single = e.get('maxOccurs', '1') == '1'
                    t['elements'].append(Member('unparsed', 'string', 'ZetString', '&ZetXsdTypeAnyType',
                                                not single or e.get('minOccurs', '1') == '0', repeated=not single,
                                                catch_all=True, member=e.get(ZET + 'member')))
                    continue
                mn = int(e.get('minOccurs', '1'))
                mx = e.get('maxOccurs', '1')
                simple = self.simple(e.get('type'))
                if simple:
                    kind, ctype, desc, enum = simple
                    m = self.bound(Member(e.get('name'), kind, ctype, desc, mn == 0, mx != '1', e.get(ZET + 'compact'),
                                          enum=enum, member=e.get(ZET + 'member')), e.get('type'))
                else:
                    sub = self.complex_ref(e.get('type'))
                    sub['vector'] = sub['vector'] or mx != '1'
                    m = Member(e.get('name'), 'record', sub['name'], '&%sType' % sub['name'], mn == 0, mx != '1',
                               e.get(ZET + 'compact'), record=sub, member=e.get(ZET + 'member'),
                               field=e.get(ZET + 'field'))
                t['elements'].append(m)
        for a in holder.findall(XS + 'attribute'):
            kind, ctype, desc, enum = self.simple(a.get('type'))
            m = Member(a.get('name'), kind, ctype, desc, a.get('use') != 'required', enum=enum, default=a.get('default'))
            self.bound(m, a.get('type'))
            t['attributes'].append(m)
        if holder.find(XS + 'anyAttribute') is not None:
            t['attributes'].append(Member('unparsedAttr', 'string', 'ZetString', '&ZetXsdTypeAnyType', True,
                                          catch_all=True))
        t['base'] = base
        if base is not None:
            # The base record is held whole as the first field; its attributes are
            # read and written on this element, into that field.
            ns = holder.get('base').split(':')[0]
            n = len(self.imports[ns].prefix if ns in self.imports else self.prefix)
            field = holder.get(ZET + 'member') or base['name'][n].lower() + base['name'][n + 1:]
            m = Member(field, 'record', base['name'], '&%sType' % base['name'], False, record=base)
            m.is_base = True
            t['elements'].insert(0, m)
            own_catch_all = any(a.catch_all for a in t['attributes'])
            t['base_attributes'] = [a for a in base['attributes'] if not (own_catch_all and a.catch_all)]
        self.number(t)
        self.types[name] = t
        self.order.append(t)
        return t


def members(t):
    return ([t['content']] if t['content'] else []) + t['elements'] + t['attributes']


def present(m, r='r'):
    """C condition: the member is present in record r."""
    if m.bit is None:
        return 'true'
    word = 'attributePresence' if m in ATTRS else 'presence'
    return '(%s->%s & 0x%xu)' % (r, word, m.bit)


ATTRS = set()


def generate(schema, out_dir):
    P, F = schema.prefix, schema.entry
    h, c, rnd = [], [], []
    for s in [schema] + list(schema.imports.values()):
        for t in s.order:
            for a in t['attributes']:
                ATTRS.add(a)
    h.append('// Generated from %s by src/xml/gen/ZetXsdGen.py; do not edit.' % schema.file)
    h.append('#pragma once\n\n#include "xml/ZetXsdGenerated.h"\n')
    for other in schema.imports.values():
        h.append('#include "%s.h"\n' % other.entry)
    h.append('#define %s_NAMESPACE "%s"\n' % (F.upper(), schema.namespace))
    c.append('// Generated from %s by src/xml/gen/ZetXsdGen.py; do not edit.' % schema.file)
    c.append('#include "%s.h"\n\nusing namespace ZetXsdGen;\n' % F)

    for name, values in schema.enums.items():
        E = P + name
        h.append('typedef uint32_t %s;' % E)
        h.append('enum : uint32_t { %s };' % ', '.join('%s_%s = %d' % (E, ident(v), i) for i, v in enumerate(values)))
        h.append('extern const ZetXsdFacets %sFacets;' % E)
        h.append('extern const ZetXsdTypeDescriptor %sType;' % E)
        h.append('// The value\'s text, or "ERROR!" outside the list.')
        h.append('const char *%sName(%s value);' % (E, E))
        if name in schema.unknown:
            u = schema.unknown[name]
            h.append('// A text outside the list reads as %s.' % ('%s_%s' % (E, ident(values[u])) if u < len(values) else u))
        else:
            h.append('// A text outside the list is refused and leaves the value unchanged.')
        h.append('ZetBool %sConvXml2C(void *value, const ZetString *text);' % E)
        h.append('ZetBool %sConvC2Xml(const %s *value, const char *name, const char *prefix, const char *ns, '
                 'ZetBool compact, ZetString *output);\n' % (E, E))
        c.append('static const char *const k%sTexts[] = {%s};' % (E, ', '.join('"%s"' % v for v in values)))
        c.append('const ZetXsdFacets %sFacets = {k%sTexts, %d};' % (E, E, len(values)))
        c.append('const char *%sName(%s value) { return ZetXsdEnumerationName(&%sFacets, value); }' % (E, E, E))
        if name in schema.unknown:
            c.append('ZetBool %sConvXml2C(void *value, const ZetString *text) {\n'
                     '    if (!ZetXsdEnumerationFromText(&%sFacets, text, static_cast<uint32_t *>(value)))\n'
                     '        *static_cast<uint32_t *>(value) = %d;\n    return ZET_TRUE;\n}' % (E, E, schema.unknown[name]))
        else:
            c.append('ZetBool %sConvXml2C(void *value, const ZetString *text) {\n'
                     '    return ZetXsdEnumerationFromText(&%sFacets, text, static_cast<uint32_t *>(value));\n}' % (E, E))
        c.append('ZetBool %sConvC2Xml(const %s *value, const char *name, const char *prefix, const char *ns, ZetBool, '
                 'ZetString *output) {\n    return WriteEnumElement(&%sFacets, *value, name, prefix, ns, output);\n}' % (E, E, E))
        c.append('static const ZetXsdSimpleTypeOps k%sOps = {"%s", ZetXsdAlwaysValid, %sConvXml2C, nullptr};' % (E, E, E))
        c.append('const ZetXsdTypeDescriptor %sType = {"%s", nullptr, nullptr, nullptr, 0, nullptr, &%sFacets, '
                 '&%sType, &k%sOps, nullptr};\n' % (E, E, E, E, E))

    for t in schema.order:
        if t['choice']:
            emit_choice(schema, t, h, c)
        else:
            emit_record(schema, t, h, c, rnd)

    if schema.roots:
        emit_entry_points(schema, h, c)
    with open(os.path.join(out_dir, F + '.h'), 'w') as f:
        f.write('\n'.join(h) + '\n')
    with open(os.path.join(out_dir, F + '.cpp'), 'w') as f:
        f.write('\n'.join(c) + '\n')
    emit_random(schema, out_dir)
    emit_compact_schema(schema, out_dir)


def writer_of(m):
    if m.kind == 'record':
        return m.ctype + 'Serialize'
    if m.kind == 'enum':
        return m.enum + 'ConvC2Xml'
    if m.catch_all:
        return 'ZetXsdWriteRawElement'
    return KINDS[m.kind][2]


def converter_of(m):
    if m.descriptor == '&ZetXsdTypeUintPrefixed':
        return 'ZetUintPrefixedConvXml2C'
    return m.enum + 'ConvXml2C' if m.kind == 'enum' else KINDS[m.kind][1]


def emit_traits(t, h, c, checked):
    T = t['name']
    h.append('template <> struct ZetElementTraits<%s> {' % T)
    h.append('    static bool copy(%s *d, const %s *s) { return %sConstructCopy(d, s) != nullptr; }' % (T, T, T))
    h.append('    static void destroy(%s *d) { %sDestruct(d); }' % (T, T))
    h.append('    static bool assign(%s *d, const %s *s) { return %sAssign(d, s) != nullptr; }' % (T, T, T))
    h.append('    static bool equal(const %s *a, const %s *b) { return %sEqual(a, b) != ZET_FALSE; }' % (T, T, T))
    h.append('    static bool less(const %s *a, const %s *b) { return memcmp(a, b, sizeof *a) < 0; }' % (T, T))
    h.append('};')
    h.append('template <> struct ZetXsdGen::Value<%s> {' % T)
    h.append('    static void Init(%s *v, ZetAllocator *a) { %sConstructDefault(v, a); }' % (T, T))
    h.append('    static void Destroy(%s *v) { %sDestruct(v); }' % (T, T))
    h.append('    static bool Assign(%s *v, const %s *o) { return %sAssign(v, o) != nullptr; }' % (T, T, T))
    h.append('    static bool Equal(const %s *a, const %s *b) { return %sEqual(a, b) != ZET_FALSE; }' % (T, T, T))
    h.append('};')
    if t['vector']:
        h.append('%s(%s);' % ('ZET_DECLARE_CHECKED_VECTOR' if checked else 'ZET_DECLARE_VECTOR', T))
        h.append('// One element per entry; ZET_FALSE when an entry cannot be written.')
        h.append('ZetBool ZetVector_%sSerialize(const ZetVector_%s *v, const char *name, const char *prefix, '
                 'const char *ns, ZetBool compact, ZetString *output);' % (T, T))
        c.append('ZetBool ZetVector_%sSerialize(const ZetVector_%s *v, const char *name, const char *prefix, '
                 'const char *ns, ZetBool compact, ZetString *output) {' % (T, T))
        c.append('    for (const %s *e = v->begin; e != v->end; ++e)' % T)
        c.append('        if (!%sSerialize(e, name, prefix, ns, compact, output))\n            return ZET_FALSE;' % T)
        c.append('    return ZET_TRUE;\n}')
    h.append('')


def element_name(m):
    if m.catch_all:
        return '""'
    return 'compact ? "%s" : "%s"' % (m.compact, m.name) if m.compact else '"%s"' % m.name


def by_pointer(m):
    return m.kind in ('string', 'record', 'base64') or m.repeated


def emit_choice(schema, t, h, c):
    """A choice type: a tagged union with one alternative at a time."""
    T = t['name']
    K = T.upper()
    alts = t['elements']
    h.append('typedef struct %s {' % T)
    h.append('    uint32_t kind; // 0 when nothing is chosen, else the alternative below')
    h.append('    union {\n%s\n    } value;' % '\n'.join('        %s %s;' % (m.value_type, m.field) for m in alts))
    h.append('    ZetAllocator *allocator;\n} %s;' % T)
    h.append('enum : uint32_t { %s };' % ', '.join('%s_%s = %d' % (K, m.field, i + 1) for i, m in enumerate(alts)))
    h.append('// "%s_<element>", or "Unknown enum" for any other kind.' % K)
    h.append('const char *%sKindName(uint32_t kind);' % T)
    h.append('%s *%sConstructDefault(%s *r, ZetAllocator *allocator);' % (T, T, T))
    h.append('void %sDestruct(%s *r);' % (T, T))
    h.append('%s *%sConstructCopy(%s *r, const %s *other);' % (T, T, T, T))
    h.append('// Null, with the target destroyed, when a copy fails.')
    h.append('%s *%sAssign(%s *r, const %s *other);' % (T, T, T, T))
    h.append('ZetBool %sEqual(const %s *a, const %s *b);' % (T, T, T))
    for m in alts:
        M = cap(m.api)
        h.append('// Null unless this alternative is chosen.')
        h.append('%s *%sGet%s(const %s *r);' % (m.value_type, T, M, T))
        h.append('// Replaces the chosen alternative; null, with nothing chosen, when the copy fails.')
        if by_pointer(m):
            h.append('%s *%sSet%s(%s *r, const %s *value);' % (m.value_type, T, M, T, m.value_type))
        else:
            h.append('%s *%sSet%s(%s *r, %s value);' % (m.ctype, T, M, T, m.ctype))
    h.append('ZetBool %sSerialize(const %s *r, const char *name, const char *prefix, const char *ns, ZetBool compact, '
             'ZetString *output);' % (T, T))
    h.append('extern const ZetXsdTypeDescriptor %sType;' % T)

    c.append('// %s' % T)
    c.append('const char *%sKindName(uint32_t kind) {\n    switch (kind) {' % T)
    for m in alts:
        c.append('    case %s_%s:\n        return "%s_%s";' % (K, m.field, K, m.field))
    c.append('    default:\n        return "Unknown enum";\n    }\n}')
    c.append('%s *%sConstructDefault(%s *r, ZetAllocator *allocator) {' % (T, T, T))
    c.append('    r->kind = 0;\n    r->allocator = allocator;\n    return r;\n}')
    c.append('void %sDestruct(%s *r) {\n    switch (r->kind) {' % (T, T))
    for m in alts:
        c.append('    case %s_%s:\n        Value<%s>::Destroy(&r->value.%s);\n        break;' % (K, m.field, m.value_type, m.field))
    c.append('    }\n    r->kind = 0;\n}')
    c.append('%s *%sConstructCopy(%s *r, const %s *other) {' % (T, T, T, T))
    c.append('    %sConstructDefault(r, other->allocator);\n    return %sAssign(r, other);\n}' % (T, T))
    c.append('%s *%sAssign(%s *r, const %s *other) {' % (T, T, T, T))
    c.append('    if (r == other)\n        return r;\n    %sDestruct(r);\n    bool ok = true;\n    switch (other->kind) {' % T)
    for m in alts:
        c.append('    case %s_%s:\n        Value<%s>::Init(&r->value.%s, r->allocator);' % (K, m.field, m.value_type, m.field))
        c.append('        r->kind = other->kind;\n        ok = Value<%s>::Assign(&r->value.%s, &other->value.%s);\n        break;'
                 % (m.value_type, m.field, m.field))
    c.append('    }\n    if (!ok) {\n        %sDestruct(r);\n        return nullptr;\n    }\n    return r;\n}' % T)
    c.append('ZetBool %sEqual(const %s *a, const %s *b) {' % (T, T, T))
    c.append('    if (a->kind != b->kind)\n        return ZET_FALSE;\n    switch (a->kind) {')
    for m in alts:
        c.append('    case %s_%s:\n        return Value<%s>::Equal(&a->value.%s, &b->value.%s) ? ZET_TRUE : ZET_FALSE;' % (
            K, m.field, m.value_type, m.field, m.field))
    c.append('    default:\n        return ZET_TRUE;\n    }\n}')
    for m in alts:
        M = cap(m.api)
        c.append('%s *%sGet%s(const %s *r) {' % (m.value_type, T, M, T))
        c.append('    if (r == nullptr || r->kind != %s_%s)\n        return nullptr;' % (K, m.field))
        c.append('    return const_cast<%s *>(&r->value.%s);\n}' % (m.value_type, m.field))
        if by_pointer(m):
            c.append('%s *%sSet%s(%s *r, const %s *value) {' % (m.value_type, T, M, T, m.value_type))
        else:
            c.append('%s *%sSet%s(%s *r, %s v) {\n    const %s *value = &v;' % (m.ctype, T, M, T, m.ctype, m.ctype))
        c.append('    %sDestruct(r);\n    Value<%s>::Init(&r->value.%s, r->allocator);' % (T, m.value_type, m.field))
        c.append('    r->kind = %s_%s;' % (K, m.field))
        c.append('    if (!Value<%s>::Assign(&r->value.%s, value)) {\n        %sDestruct(r);\n        return nullptr;\n    }'
                 % (m.value_type, m.field, T))
        c.append('    return &r->value.%s;\n}' % m.field)
    c.append('ZetBool %sSerialize(const %s *r, const char *name, const char *prefix, const char *ns, ZetBool compact, '
             'ZetString *output) {' % (T, T))
    c.append('    const bool named = name != nullptr && *name != \'\\0\';')
    c.append('    if (named && !ZetXsdWriteStartTag(name, prefix, ns, output))\n        return ZET_FALSE;')
    c.append('    bool ok = true;\n    switch (r->kind) {')
    for m in alts:
        if m.repeated:
            c.append('    case %s_%s:\n        for (const %s *e = r->value.%s.begin; ok && e != r->value.%s.end; ++e)'
                     % (K, m.field, m.ctype, m.field, m.field))
            c.append('            ok = %s(e, %s, nullptr, nullptr, compact, output);\n        break;' % (
                writer_of(m), element_name(m)))
            continue
        c.append('    case %s_%s:\n        ok = %s(&r->value.%s, %s, nullptr, nullptr, compact, output);\n        break;' % (
            K, m.field, writer_of(m), m.field, element_name(m)))
    c.append('    }')
    c.append('    if (!ok || (named && !ZetXsdWriteEndTag(name, prefix != nullptr && ns != nullptr && *ns ? prefix : nullptr, output)))')
    c.append('        return ZET_FALSE;\n    return ZET_TRUE;\n}')
    c.append('namespace {')
    particles = []
    for i, m in enumerate(alts):
        pid = 'k%s_%s' % (T, m.field)
        c.append('ZetBool Store%s_%s(void *parent, void *value) {' % (T, m.field))
        if by_pointer(m):
            c.append('    %s *r = static_cast<%s *>(parent);' % (T, T))
            c.append('    %sDestruct(r);\n    Value<%s>::Init(&r->value.%s, r->allocator);\n    r->kind = %s_%s;' % (
                T, m.value_type, m.field, K, m.field))
            c.append('    Take(&r->value.%s, static_cast<%s *>(value));\n    return ZET_TRUE;\n}' % (m.field, m.value_type))
        else:
            c.append('    return %sSet%s(static_cast<%s *>(parent), *static_cast<const %s *>(value)) != nullptr ? ZET_TRUE : ZET_FALSE;\n}' % (
                T, cap(m.api), T, m.ctype))
        compact = 'nullptr'
        if m.compact:
            c.append('const char *const %sCompact[] = {"%s"};' % (pid, m.compact))
            compact = pid + 'Compact'
        if m.repeated:
            fns = 'Create<%s>, Store%s_%s, Create<%s>, Destroy<%s>, Append<%s>, Destroy<%s>, Reset<%s>, Reset<%s>' % (
                m.value_type, T, m.field, m.ctype, m.value_type, m.ctype, m.ctype, m.value_type, m.ctype)
        else:
            fns = 'Create<%s>, Store%s_%s, nullptr, Destroy<%s>, nullptr, nullptr, Reset<%s>, nullptr' % (
                m.ctype, T, m.field, m.ctype, m.ctype)
        c.append('const ZetXsdElementDescriptor %s = {ZET_XSD_ELEMENT, "%s", 1, %s, %d, %s, %s, nullptr, %s, 0, nullptr, %s};' % (
                     pid, m.name, 'ZET_XSD_UNBOUNDED' if m.repeated else '1', i + 1,
                     'ZET_TRUE' if m.catch_all else 'ZET_FALSE', m.descriptor, compact, fns))
        particles.append(pid)
    c.append('const ZetXsdElementDescriptor *const k%sParticles[] = {%s};' % (T, ', '.join('&' + p for p in particles)))
    c.append('const ZetXsdElementDescriptor k%sChoice = {ZET_XSD_CHOICE, "", %d, 1, 0, ZET_FALSE, nullptr, nullptr, '
             'nullptr, %d, k%sParticles, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};' % (
                 T, t['seq_min'], len(particles), T))
    c.append('} // namespace')
    c.append('const ZetXsdTypeDescriptor %sType = {"%s", nullptr, &k%sChoice, nullptr, 0, nullptr, nullptr, nullptr, '
             'nullptr, nullptr};' % (T, T, T))
    emit_traits(t, h, c, schema.checked)
    t['required'] = []


def emit_attribute(c, T, a, serial, holder):
    """An attribute's setter and descriptor; `holder` declares p, the record the value goes into."""
    aid = 'k%s_at_%s' % (T, a.field)
    word_bit = '\n    p->attributePresence |= 0x%xu;' % a.bit if a.bit else ''
    c.append('ZetBool Set%s_%s(void *record, const ZetString *text, ZetAllocator *) {' % (T, a.field))
    c.append('    ' + holder)
    c.append('    if (!%s(&p->%s, text))\n        return ZET_FALSE;%s' % (converter_of(a), a.field, word_bit))
    c.append('    return ZET_TRUE;\n}')
    kind = 'ZET_XSD_ATTRIBUTE_CATCH_ALL' if a.catch_all else (
        'ZET_XSD_ATTRIBUTE_OPTIONAL' if a.optional else 'ZET_XSD_ATTRIBUTE_REQUIRED')
    c.append('const ZetXsdAttributeDescriptor %s = {"%s", %s, %s, %s, %s, %d, Set%s_%s};' % (
        aid, a.name, a.descriptor, kind, 'ZET_TRUE' if a.default else 'ZET_FALSE',
        '"%s"' % a.default if a.default else 'nullptr', serial, T, a.field))
    return aid


def emit_record(schema, t, h, c, rnd):
    T = t['name']
    ms = members(t)
    opt_el = any(m.bit for m in t['elements'])
    opt_at = any(m.bit for m in t['attributes'])
    # Record.
    h.append('typedef struct %s {' % T)
    if t['content']:
        h.append('    %s value; // the element\'s text' % t['content'].ctype)
    for m in t['elements']:
        h.append('    %s %s;' % (m.value_type, m.field))
    if opt_el:
        h.append('    uint32_t presence; // %s' % ', '.join('0x%x %s' % (m.bit, m.field) for m in t['elements'] if m.bit))
    for m in t['attributes']:
        h.append('    %s %s;' % (m.value_type, m.field))
    if opt_at:
        h.append('    uint32_t attributePresence; // %s' % ', '.join(
            '0x%x %s' % (m.bit, m.field) for m in t['attributes'] if m.bit))
    h.append('    ZetAllocator *allocator;\n} %s;\n' % T)
    required = [m for m in t['elements'] + t['attributes'] if m.bit is None and not m.repeated]

    def arg(m):
        if m.kind in ('string', 'record', 'base64'):
            return 'const %s *%s' % (m.ctype, m.field)
        return '%s %s' % (m.ctype, m.field)

    def arg_cstr(m):
        return 'const char *%s' % m.field if m.text else arg(m)

    def ref(m):
        return m.field if m.kind in ('string', 'record', 'base64') else '&' + m.field

    h.append('%s *%sConstructDefault(%s *r, ZetAllocator *allocator);' % (T, T, T))
    ctor_args = ''.join(arg(m) + ', ' for m in required)
    h.append('// Null, holding nothing, when a copy fails.')
    h.append('%s *%sConstruct(%s *r, %sZetAllocator *allocator);' % (T, T, T, ctor_args))
    has_text = any(m.text for m in required)
    if has_text:
        h.append('%s *%sConstructCStr(%s *r, %sZetAllocator *allocator);' % (
            T, T, T, ''.join(arg_cstr(m) + ', ' for m in required)))
    h.append('void %sDestruct(%s *r);' % (T, T))
    h.append('%s *%sConstructCopy(%s *r, const %s *other);' % (T, T, T, T))
    h.append('// Null, with the target destroyed, when a copy fails.')
    h.append('%s *%sAssign(%s *r, const %s *other);' % (T, T, T, T))
    if t['attributes']:
        h.append('%s *%sAssignElements(%s *r, const %s *other);' % (T, T, T, T))
    h.append('// Members equal, absent optional members ignored, presence words equal.')
    h.append('ZetBool %sEqual(const %s *a, const %s *b);' % (T, T, T))
    for m in ms:
        M = cap(m.api)
        h.append('%s *%sGet%s(const %s *r);' % (m.value_type, T, M, T))
        if m.text:
            h.append('const char *%sGet%sCStr(const %s *r);' % (T, M, T))
        if m.kind in ('string', 'record', 'base64') or m.repeated:
            h.append('%s *%sSet%s(%s *r, const %s *value);' % (m.value_type, T, M, T, m.value_type))
        else:
            h.append('%s *%sSet%s(%s *r, %s value);' % (m.value_type, T, M, T, m.ctype))
        if m.text:
            h.append('const char *%sSet%sCStr(%s *r, const char *text);' % (T, M, T))
    h.append('ZetBool %sSerialize(const %s *r, const char *name, const char *prefix, const char *ns, ZetBool compact, '
             'ZetString *output);' % (T, T))
    h.append('extern const ZetXsdTypeDescriptor %sType;' % T)
    # Operations.
    c.append('// %s' % T)
    c.append('%s *%sConstructDefault(%s *r, ZetAllocator *allocator) {' % (T, T, T))
    for m in ms:
        c.append('    Value<%s>::Init(&r->%s, allocator);' % (m.value_type, m.field))
    if opt_el:
        c.append('    r->presence = 0;')
    if opt_at:
        c.append('    r->attributePresence = 0;')
    c.append('    r->allocator = allocator;\n    return r;\n}')
    # A record without members or attributes (an operation without arguments) uses none of its parameters.
    empty = not ms and not opt_el and not opt_at and not t['attributes'] and not t['base_attributes']
    c.append('void %sDestruct(%s *r) {' % (T, T))
    if empty:
        c.append('    (void)r;')
    for m in ms:
        c.append('    Value<%s>::Destroy(&r->%s);' % (m.value_type, m.field))
    if opt_el:
        c.append('    r->presence = 0;')
    if opt_at:
        c.append('    r->attributePresence = 0;')
    c.append('}')
    c.append('%s *%sConstruct(%s *r, %sZetAllocator *allocator) {' % (T, T, T, ctor_args))
    c.append('    %sConstructDefault(r, allocator);' % T)
    for m in required:
        c.append('    if (!Value<%s>::Assign(&r->%s, %s)) {\n        %sDestruct(r);\n        return nullptr;\n    }' % (
            m.value_type, m.field, ref(m), T))
    c.append('    return r;\n}')
    if has_text:
        c.append('%s *%sConstructCStr(%s *r, %sZetAllocator *allocator) {' % (
            T, T, T, ''.join(arg_cstr(m) + ', ' for m in required)))
        c.append('    %sConstructDefault(r, allocator);' % T)
        for m in required:
            if m.text:
                c.append('    if (ZetStringAssignCStr(&r->%s, %s) == nullptr) {\n        %sDestruct(r);\n'
                         '        return nullptr;\n    }' % (m.field, m.field, T))
            else:
                c.append('    if (!Value<%s>::Assign(&r->%s, %s)) {\n        %sDestruct(r);\n        return nullptr;\n    }'
                         % (m.value_type, m.field, ref(m), T))
        c.append('    return r;\n}')
    c.append('%s *%sConstructCopy(%s *r, const %s *other) {' % (T, T, T, T))
    c.append('    %sConstructDefault(r, other->allocator);' % T)
    c.append('    return %sAssign(r, other);\n}' % T)

    def assign_body(selected):
        out = []
        for m in selected:
            out.append('    if (!Value<%s>::Assign(&r->%s, &other->%s)) {\n        %sDestruct(r);\n'
                       '        return nullptr;\n    }' % (m.value_type, m.field, m.field, T))
        return out
    c.append('%s *%sAssign(%s *r, const %s *other) {' % (T, T, T, T))
    c.append('    if (r == other)\n        return r;')
    c += assign_body(ms)
    if opt_el:
        c.append('    r->presence = other->presence;')
    if opt_at:
        c.append('    r->attributePresence = other->attributePresence;')
    c.append('    return r;\n}')
    if t['attributes']:
        c.append('%s *%sAssignElements(%s *r, const %s *other) {' % (T, T, T, T))
        c.append('    if (r == other)\n        return r;')
        c += assign_body(([t['content']] if t['content'] else []) + t['elements'])
        if opt_el:
            c.append('    r->presence = other->presence;')
        c.append('    return r;\n}')
    c.append('ZetBool %sEqual(const %s *a, const %s *b) {' % (T, T, T))
    if empty:
        c.append('    (void)a;\n    (void)b;')
    if opt_el:
        c.append('    if (a->presence != b->presence)\n        return ZET_FALSE;')
    if opt_at:
        c.append('    if (a->attributePresence != b->attributePresence)\n        return ZET_FALSE;')
    for m in ms:
        c.append('    if (%s && !Value<%s>::Equal(&a->%s, &b->%s))\n        return ZET_FALSE;' % (
            present(m, 'a'), m.value_type, m.field, m.field))
    c.append('    return ZET_TRUE;\n}')
    for m in ms:
        M = cap(m.api)
        word = 'attributePresence' if m in ATTRS else 'presence'
        c.append('%s *%sGet%s(const %s *r) {' % (m.value_type, T, M, T))
        c.append('    if (r == nullptr || !%s)\n        return nullptr;' % present(m))
        c.append('    return const_cast<%s *>(&r->%s);\n}' % (m.value_type, m.field))
        if m.text:
            c.append('const char *%sGet%sCStr(const %s *r) {' % (T, M, T))
            c.append('    const ZetString *s = %sGet%s(r);\n    return s ? ZetStringCStr(s) : nullptr;\n}' % (T, M))
        by_pointer = m.kind in ('string', 'record', 'base64') or m.repeated
        if by_pointer:
            c.append('%s *%sSet%s(%s *r, const %s *value) {' % (m.value_type, T, M, T, m.value_type))
            c.append('    if (!Value<%s>::Assign(&r->%s, value))\n        return nullptr;' % (m.value_type, m.field))
        else:
            c.append('%s *%sSet%s(%s *r, %s value) {' % (m.value_type, T, M, T, m.ctype))
            c.append('    r->%s = value;' % m.field)
        if m.bit:
            c.append('    r->%s |= 0x%xu;' % (word, m.bit))
        c.append('    return &r->%s;\n}' % m.field)
        if m.text:
            c.append('const char *%sSet%sCStr(%s *r, const char *text) {' % (T, M, T))
            c.append('    if (ZetStringAssignCStr(&r->%s, text) == nullptr)\n        return nullptr;' % m.field)
            if m.bit:
                c.append('    r->%s |= 0x%xu;' % (word, m.bit))
            c.append('    return ZetStringCStr(&r->%s);\n}' % m.field)
    # Serialize.
    c.append('ZetBool %sSerialize(const %s *r, const char *name, const char *prefix, const char *ns, ZetBool compact, '
             'ZetString *output) {' % (T, T))
    c.append('    (void)compact;\n    const bool named = name != nullptr && *name != \'\\0\';')
    if empty:
        c.append('    (void)r;')
    c.append('    if (named) {\n        if (!ZetXsdWriteStartTagOpen(name, prefix, ns, output))\n            return ZET_FALSE;')
    base_field = '(&r->%s)' % t['elements'][0].field if t['base'] else None
    written = [(a, base_field) for a in t['base_attributes']] + [(a, 'r') for a in t['attributes']]
    for a, holder in written:
        if a.kind == 'bool':
            w = 'WriteBoolAttribute(output, "%s", &%s->%s)' % (a.name, holder, a.field)
        elif a.kind == 'enum':
            w = 'WriteEnumAttribute(output, "%s", &%sFacets, %s->%s)' % (a.name, a.enum, holder, a.field)
        else:
            w = 'WriteAttribute(output, "%s", &%s->%s)' % (a.name, holder, a.field)
        c.append('        if (%s && !%s)\n            return ZET_FALSE;' % (present(a, holder), w))
    c.append('        if (!ZetStringAppendChar(output, \'>\'))\n            return ZET_FALSE;\n    }')
    if t['content']:
        c.append('    if (!%s(&r->value, "", nullptr, nullptr, compact, output))\n        return ZET_FALSE;' % writer_of(
            t['content']))
    # A qualified vocabulary writes its children under the prefix the element declared.
    inner = 'nullptr, nullptr'
    if schema.qualified and t['elements']:
        c.append('    const bool qualified = prefix != nullptr && *prefix != \'\\0\' && ns != nullptr && *ns != \'\\0\';')
        inner = 'qualified ? prefix : nullptr, qualified ? ZetXsdNamespaceInScope : nullptr'
    for m in t['elements']:
        ename = '""' if m.catch_all or m.is_base or m.group or m.record_group else element_name(m)
        args = 'nullptr, nullptr' if m.catch_all else inner
        if m.repeated:
            c.append('    for (const %s *e = r->%s.begin; %s && e != r->%s.end; ++e)' % (m.ctype, m.field, present(m), m.field))
            c.append('        if (!%s(e, %s, %s, compact, output))\n            return ZET_FALSE;' % (
                writer_of(m), ename, args))
        else:
            c.append('    if (%s && !%s(&r->%s, %s, %s, compact, output))\n        return ZET_FALSE;' % (
                present(m), writer_of(m), m.field, ename, args))
    c.append('    if (named && !ZetXsdWriteEndTag(name, prefix != nullptr && ns != nullptr && *ns ? prefix : nullptr, output))')
    c.append('        return ZET_FALSE;\n    return ZET_TRUE;\n}')
    # Parse callbacks and descriptors.
    c.append('namespace {')
    particles = []
    for i, m in enumerate(t['elements']):
        if m.is_base:
            continue
        pid = 'k%s_%s' % (T, m.field)
        bit = '\n    p->presence |= 0x%xu;' % m.bit if m.bit else ''
        c.append('ZetBool Store%s_%s(void *parent, void *value) {' % (T, m.field))
        c.append('    %s *p = static_cast<%s *>(parent);' % (T, T))
        c.append('    Take(&p->%s, static_cast<%s *>(value));%s' % (m.field, m.value_type, bit))
        c.append('    return ZET_TRUE;\n}')
        compact = 'nullptr'
        if m.compact:
            c.append('const char *const %sCompact[] = {"%s"};' % (pid, m.compact))
            compact = pid + 'Compact'
        if m.record_group:
            G = m.record_group['name']
            c.append('const ZetXsdElementDescriptor %s = {ZET_XSD_RECORD_GROUP, "", %d, 1, %d, ZET_FALSE, nullptr, nullptr, '
                     'nullptr, %d, k%sParticles, Create<%s>, Store%s_%s, nullptr, Destroy<%s>, nullptr, nullptr, Reset<%s>, '
                     'nullptr};' % (pid, 0 if m.optional else 1, i + 1, len(m.record_group['elements']), G, G, T, m.field, G, G))
            particles.append(pid)
            continue
        if m.group:
            U = m.group['name']
            if m.repeated:
                fns = 'Create<%s>, Store%s_%s, Create<%s>, Destroy<%s>, Append<%s>, Destroy<%s>, Reset<%s>, Reset<%s>' % (
                    m.value_type, T, m.field, U, m.value_type, U, U, m.value_type, U)
            else:
                fns = 'Create<%s>, Store%s_%s, nullptr, Destroy<%s>, nullptr, nullptr, Reset<%s>, nullptr' % (
                    U, T, m.field, U, U)
            c.append('const ZetXsdElementDescriptor %s = {ZET_XSD_CHOICE, "", %d, %s, %d, ZET_FALSE, nullptr, nullptr, '
                     'nullptr, %d, k%sParticles, %s};' % (pid, 0 if m.optional else 1, m.group['group_max'], i + 1,
                                                         len(m.group['elements']), U, fns))
            particles.append(pid)
            continue
        if m.repeated:
            fns = 'Create<%s>, Store%s_%s, Create<%s>, Destroy<%s>, Append<%s>, Destroy<%s>, Reset<%s>, Reset<%s>' % (
                m.value_type, T, m.field, m.ctype, m.value_type, m.ctype, m.ctype, m.value_type, m.ctype)
        else:
            fns = 'Create<%s>, Store%s_%s, nullptr, Destroy<%s>, nullptr, nullptr, Reset<%s>, nullptr' % (
                m.ctype, T, m.field, m.ctype, m.ctype)
        c.append('const ZetXsdElementDescriptor %s = {ZET_XSD_ELEMENT, "%s", %d, %s, %d, %s, %s, nullptr, %s, 0, nullptr, %s};' % (
            pid, m.name, 0 if m.optional else 1, 'ZET_XSD_UNBOUNDED' if m.repeated else '1', i + 1,
            'ZET_TRUE' if m.catch_all else 'ZET_FALSE', m.descriptor, compact, fns))
        particles.append(pid)
    attrs, base_attrs = [], []
    for i, a in enumerate(t['attributes']):
        attrs.append(emit_attribute(c, T, a, i + 1, '%s *p = static_cast<%s *>(record);' % (T, T)))
    seq = 'nullptr'
    if particles:
        c.append('const ZetXsdElementDescriptor *const k%sParticles[] = {%s};' % (T, ', '.join('&' + p for p in particles)))
        c.append('const ZetXsdElementDescriptor k%sSequence = {ZET_XSD_SEQUENCE, "", %d, 1, 0, ZET_FALSE, nullptr, nullptr, '
                 'nullptr, %d, k%sParticles, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};' % (
                     T, t['seq_min'], len(particles), T))
        seq = '&k%sSequence' % T
    base = 'nullptr'
    if t['base']:
        B = t['base']['name']
        field = t['elements'][0].field
        assign = 'AssignElements' if t['base']['attributes'] else 'Assign'
        c.append('// The base part: its elements go into the base field, whose attributes this element set.')
        c.append('ZetBool Store%s_base(void *parent, void *value) {' % T)
        c.append('    return %s%s(&static_cast<%s *>(parent)->%s, static_cast<const %s *>(value)) != nullptr ? ZET_TRUE : ZET_FALSE;\n}'
                 % (B, assign, T, field, B))
        c.append('const ZetXsdElementDescriptor k%sBase = {ZET_XSD_BASE_CONTENT, "", 1, 1, 0, ZET_FALSE, &%sType, nullptr, '
                 'nullptr, 0, nullptr, Create<%s>, Store%s_base, nullptr, Destroy<%s>, nullptr, nullptr, Reset<%s>, nullptr};'
                 % (T, B, B, T, B, B))
        base = '&k%sBase' % T
        for a in t['base_attributes']:
            base_attrs.append(emit_attribute(c, T, a, 0, '%s *p = &static_cast<%s *>(record)->%s;' % (B, T, field)))
    if t['content']:
        m = t['content']
        c.append('ZetBool Store%s_value(void *parent, void *value) {' % T)
        c.append('    Take(&static_cast<%s *>(parent)->value, static_cast<%s *>(value));\n    return ZET_TRUE;\n}' % (
            T, m.ctype))
        c.append('const ZetXsdElementDescriptor k%sContent = {ZET_XSD_BASE_CONTENT, "", 1, 1, 0, ZET_FALSE, %s, nullptr, '
                 'nullptr, 0, nullptr, Create<%s>, Store%s_value, nullptr, Destroy<%s>, nullptr, nullptr, Reset<%s>, '
                 'nullptr};' % (T, m.descriptor, m.ctype, T, m.ctype, m.ctype))
        base = '&k%sContent' % T
    at = 'nullptr'
    attrs = base_attrs + attrs
    if attrs:
        c.append('const ZetXsdAttributeDescriptor *const k%sAttributes[] = {%s};' % (T, ', '.join('&' + a for a in attrs)))
        at = 'k%sAttributes' % T
    c.append('} // namespace')
    c.append('const ZetXsdTypeDescriptor %sType = {"%s", %s, nullptr, %s, %d, %s, nullptr, nullptr, nullptr, nullptr};\n' % (
        T, T, base, seq, len(attrs), at))
    emit_traits(t, h, c, schema.checked)
    t['required'] = required


def emit_entry_points(schema, h, c):
    P = schema.entry
    root_name, root_type = schema.roots[0]
    R = schema.prefix + root_type
    # The root record's own writer already has the name P + "Serialize" when P names the root type.
    S = P + ('SerializeDocument' if R == P else 'Serialize')
    h.append('// The document: root element "%s".' % root_name)
    h.append('const ZetXsdSchema *%sGetSchema(void);' % P)
    h.append('// A new root record from the allocator, or null (also for null data or allocator).')
    h.append('%s *%sParse(const void *data, ZetSizeT length, ZetAllocator *allocator);' % (R, P))
    h.append('%s *%sParseCStr(const char *text, ZetAllocator *allocator);' % (R, P))
    h.append('// Destructs a parsed document and returns it to its allocator.')
    h.append('void %sDestroy(%s *document);' % (P, R))
    h.append('// Qualified: with the prefix "%s" and the namespace on the root element.' % schema.prefix)
    h.append('ZetBool %s(const %s *document, ZetBool qualified, ZetBool compact, ZetString *output);' % (S, R))
    c.append('namespace {')
    c.append('const ZetXsdElementDescriptor kRoot = {ZET_XSD_ELEMENT, "%s", 1, 1, 0, ZET_FALSE, &%sType, nullptr, nullptr, 0, '
             'nullptr, Create<%s>, nullptr, nullptr, Destroy<%s>, nullptr, nullptr, nullptr, nullptr};' % (root_name, R, R, R))
    c.append('const ZetXsdElementDescriptor *const kRoots[] = {&kRoot};')
    c.append('const ZetXsdSchema kSchema = {kRoots, kRoots + 1};')
    c.append('} // namespace')
    c.append('const ZetXsdSchema *%sGetSchema(void) { return &kSchema; }' % P)
    c.append('%s *%sParse(const void *data, ZetSizeT length, ZetAllocator *allocator) {' % (R, P))
    c.append('    if (data == nullptr || allocator == nullptr)\n        return nullptr;')
    c.append('    return static_cast<%s *>(ZetXsdParserParseBuffer(data, length, &kSchema, allocator));\n}' % R)
    c.append('%s *%sParseCStr(const char *text, ZetAllocator *allocator) {' % (R, P))
    c.append('    if (text == nullptr)\n        return nullptr;')
    c.append('    return %sParse(text, strlen(text), allocator);\n}' % P)
    c.append('void %sDestroy(%s *document) {' % (P, R))
    c.append('    if (document != nullptr)\n        Destroy<%s>(document, document->allocator);\n}' % R)
    c.append('ZetBool %s(const %s *document, ZetBool qualified, ZetBool compact, ZetString *output) {' % (S, R))
    c.append('    return %sSerialize(document, "%s", qualified ? "%s" : nullptr, qualified ? %s_NAMESPACE : nullptr, '
             'compact, output);\n}' % (R, root_name, schema.prefix, P.upper()))


def emit_random(schema, out_dir):
    """Test support: fill any record at random, and a one-record schema per type."""
    P = schema.prefix
    r = ['// Generated from %s by src/xml/gen/ZetXsdGen.py for tests; do not edit.' % schema.file,
         '#pragma once\n\n#include <random>\n#include <string>\n\n#include "%s.h"\n' % schema.entry,
         *['#include "%sTestRandom.h"\n' % o.entry for o in schema.imports.values()],
         'namespace %sTestRandom {\n' % schema.entry,
         *['using %sTestRandom::Fill;\n' % o.entry for o in schema.imports.values()],
         'inline std::string Text(std::mt19937 &g) {',
         '    static const char kChars[] = "abcXYZ09 &<>\\"\'.:/-_";',
         '    std::string s;',
         '    for (int n = std::uniform_int_distribution<int>(0, 8)(g); n > 0; --n)',
         '        s += kChars[std::uniform_int_distribution<int>(0, sizeof kChars - 2)(g)];',
         '    return s;\n}',
         'inline bool Coin(std::mt19937 &g) { return std::uniform_int_distribution<int>(0, 1)(g) != 0; }\n']
    for t in schema.order:
        r.append('void Fill(%s *r, std::mt19937 &g, int depth, bool kept);' % t['name'])
    r.append('')

    def value(m, target):
        if m.kind == 'record':
            return ['Fill(%s, g, depth + 1, kept);' % target]
        if m.kind == 'string':
            if m.catch_all:
                return ['{ std::string k = "k" + std::to_string(g() %% 9); ZetStringAssignCStr(%s, ("<" + k + " a=\\"" + '
                        'std::to_string(g() %% 99) + "\\">t</" + k + ">").c_str()); }' % target]
            if m.descriptor == '&ZetXsdTypeAnyUri':
                return ['ZetStringAssignCStr(%s, ("sip:u" + std::to_string(g() %% 1000) + "@example.org").c_str());' % target]
            return ['ZetStringAssignCStr(%s, Text(g).c_str());' % target]
        if m.kind == 'enum':
            return ['*%s = %s(g() %% %d);' % (target, m.ctype, len(schema.enums[m.enum[len(P):]]))]
        if m.kind == 'bool':
            return ['*%s = Coin(g) ? ZET_TRUE : ZET_FALSE;' % target]
        if m.kind == 'base64':
            return ['{ uint8_t b[5] = {uint8_t(g()), uint8_t(g()), uint8_t(g()), uint8_t(g()), uint8_t(g())}; '
                    'ZetDataBufferDestruct(%s); ZetDataBufferConstruct(%s, b, g() %% 6, r->allocator); }' % (target, target)]
        if m.upper is not None and m.lower:
            return ['*%s = %s(%d + g() %% %d);' % (target, m.ctype, m.lower, m.upper + 1 - m.lower)]
        if m.upper is not None:
            return ['*%s = %s(g() %% %d);' % (target, m.ctype, m.upper + 1)]
        if m.lower:
            return ['*%s = %s(%du + g() %% (0xFFFFFFFFu - %du + 1u));' % (target, m.ctype, m.lower, m.lower)]
        return ['*%s = %s(g());' % (target, m.ctype)]

    for t in schema.order:
        T = t['name']
        if t['choice']:
            declared = [m for m in t['elements'] if not m.catch_all]
            r.append('// One random alternative; the kept catch-all only when asked.')
            r.append('inline void Fill(%s *r, std::mt19937 &g, int depth, bool kept) {' % T)
            r.append('    (void)depth;')
            r.append('    const uint32_t n = %d + (kept ? %d : 0);' % (len(declared), len(t['elements']) - len(declared)))
            r.append('    switch (g() % n) {')
            for i, m in enumerate(t['elements']):
                r.append('    case %d: {' % i)
                r.append('        %s item;\n        ZetXsdGen::Value<%s>::Init(&item, r->allocator);' % (m.ctype, m.ctype))
                r += ['        ' + line for line in value(m, '&item')]
                if m.repeated:
                    r.append('        %s list;\n        ZetXsdGen::Value<%s>::Init(&list, r->allocator);' % (
                        m.value_type, m.value_type))
                    r.append('        for (int n = std::uniform_int_distribution<int>(1, 3)(g); n > 0; --n)')
                    r.append('            ZetContainers::VectorPushBack(&list, &item);')
                    r.append('        %sSet%s(r, &list);' % (T, cap(m.api)))
                    r.append('        ZetXsdGen::Value<%s>::Destroy(&list);' % m.value_type)
                else:
                    r.append('        %sSet%s(r, %s);' % (T, cap(m.api), '&item' if by_pointer(m) else 'item'))
                r.append('        ZetXsdGen::Value<%s>::Destroy(&item);\n        break;\n    }' % m.ctype)
            r.append('    }\n}\n')
        else:
            emit_random_record(t, r, value)
        r.append('inline const ZetXsdElementDescriptor k%sRootElement = {ZET_XSD_ELEMENT, "%s", 1, 1, 0, ZET_FALSE, &%sType, '
                 'nullptr, nullptr, 0, nullptr, ZetXsdGen::Create<%s>, nullptr, nullptr, ZetXsdGen::Destroy<%s>, nullptr, nullptr, '
                 'nullptr, nullptr};'
                 % (T, T, T, T, T))
        r.append('inline const ZetXsdElementDescriptor *const k%sRoots[] = {&k%sRootElement};' % (T, T))
        r.append('inline const ZetXsdSchema k%sSchema = {k%sRoots, k%sRoots + 1};\n' % (T, T, T))
    r.append('} // namespace %sTestRandom' % schema.entry)
    with open(os.path.join(out_dir, schema.entry + 'TestRandom.h'), 'w') as f:
        f.write('\n'.join(r) + '\n')


def emit_random_record(t, r, value):
        T = t['name']
        r.append('// Random members; kept content (undeclared elements and attributes) only when asked.')
        r.append('inline void Fill(%s *r, std::mt19937 &g, int depth, bool kept) {' % T)
        r.append('    (void)depth;\n    (void)kept;')
        for m in members(t):
            cond = 'depth < 3 && Coin(g)' if m.bit else 'true'
            if m.catch_all:
                cond = 'kept && Coin(g)'
            r.append('    if (%s) {' % cond)
            if m.catch_all and m in ATTRS:
                r.append('        ZetStringAssignCStr(&r->%s, Text(g).c_str());' % m.field)
            elif m.repeated:
                r.append('        for (int n = std::uniform_int_distribution<int>(1, 3)(g); n > 0; --n) {')
                r.append('            %s item;\n            ZetXsdGen::Value<%s>::Init(&item, r->allocator);' % (m.ctype, m.ctype))
                r += ['            ' + line for line in value(m, '&item')]
                r.append('            ZetContainers::VectorPushBack(&r->%s, &item);' % m.field)
                r.append('            ZetXsdGen::Value<%s>::Destroy(&item);\n        }' % m.ctype)
            else:
                r += ['        ' + line for line in value(m, '&r->' + m.field)]
            if m.bit:
                r.append('        r->%s |= 0x%xu;' % ('attributePresence' if m in ATTRS else 'presence', m.bit))
            r.append('    }')
        r.append('}\n')


def emit_compact_schema(schema, out_dir):
    """The schema with every element under its compact name, for validating compact documents.
    Rewritten as text, so that the prefixes that type references use stay declared."""
    with open(os.path.join(SOURCE_DIR, schema.file)) as f:
        text = f.read()
    text = re.sub(r'<xs:element name="[^"]+"([^>]*)zet:compact="([^"]+)"', r'<xs:element name="\2"\1zet:compact="\2"', text)
    # Imported vocabularies: their compact schemas sit beside this one.
    text = re.sub(r'schemaLocation="(?:[^"]*/)?([^"/]+)\.xsd"', r'schemaLocation="\1Compact.xsd"', text)
    with open(os.path.join(out_dir, schema.entry + 'Compact.xsd'), 'w') as f:
        f.write(text)


if __name__ == '__main__':
    if len(sys.argv) != 3:
        sys.exit('usage: ZetXsdGen.py schema.xsd output-directory')
    SOURCE_DIR = os.path.dirname(os.path.abspath(sys.argv[1]))
    os.makedirs(sys.argv[2], exist_ok=True)
    generate(Schema(sys.argv[1]), sys.argv[2])
