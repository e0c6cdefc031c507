"""The write roads against a model written here: documents, edges, SQL writes, transactions
and materialized views.

A random sequence of steps (put, put_many, remove, put_vector and bulk windows; INSERT,
UPDATE and DELETE, with literals or parameters, into a declared table (with a VECTOR
and a JSON column), an undeclared collection and a table with a generated column, numeric arrays among
them (a member and a vector outside a VECTOR column) and vectors with a component no finite
float holds; the edge methods and edge statements;
BEGIN … COMMIT/ROLLBACK with method calls, COMPACT and readers inside, and COMMITs that
fail; CREATE/ALTER/DROP TABLE; CREATE/DROP INDEX; CREATE MATERIALIZED VIEW and REFRESH, and
INSERT, UPDATE and DELETE into the view's rows (refused);
reopens: full, after COMPACT, read-only and paged; renames, drops and additions of the VECTOR
column of a table whose field name other collections' vectors share) runs against a durable database and a
plain Python model of what it must hold. Every few steps every document must read back equal
to the model's (get, SELECT * and COUNT(*) per collection, SHOW TABLES, a few filtered
SELECTs, prepared SELECTs made at the start, vectors), nothing else may exist, and the
edges must equal the model's. A step the model calls valid must succeed with the model's
row count; a step it calls refused must raise its error and change nothing, down to the
times and the order of a scan.

Seeded (QV_WRITEREF_SEED) and a fixed count of cases (CASES), the same on every machine; a
longer soak runs cases until a time budget instead: QV_WRITEREF_SECONDS=600 pytest
tests/python/test_write_reference.py. A failing sequence is shrunk to a few steps and printed
as a reproduction."""
import collections
import json
import math
import os
import random
import re
import shutil
import struct
import tempfile
import time

import pytest

from quorvel import DB
from shrinking import drop_while_failing

KEYS = [f"k{i}" for i in range(8)]
# Texts that hold a member pattern ("n": …) and brackets try the in-place edits of UPDATE.
WORDS = ["alder", "brook", "crest", "o'hara", "zoë", 'say "n": 4}', "{s}"]
TIME_KEYS = ("_created_unix", "_updated_unix")
# The declared table: INSERT and UPDATE must keep to these kinds, or be refused.
TABLE = {"s": "Text", "n": "Integer", "name": "Text", "emb": "Vector", "meta": "Json"}
INDEXES = [("t", "btree (n)"), ("u", "btree (n)"), ("t", "hash (s)"), ("u", "gin (s)"),
           ("u", "hash (s)"), ("t", "btree (s)")]
VIEW = "vw"
# The SQL writes into a view's rows, refused with these words.
VIEW_VERBS = {"insert": "INSERT into", "update": "UPDATE", "delete": "DELETE from"}
# t2 is where ALTER TABLE … RENAME TO takes t, and back.
COLLS = ("t", "u", "g", "t2")
FIXED_VECTOR = "fixed/v"   # no document: no step reaches it
VECTOR_FAULT = r"vector (of field 'emb' )?has \d components"
# A vector component that is no finite 32-bit float: a NaN or an infinity (as a parameter),
# or a number beyond the float range.
NOT_FINITE = "vector components must be finite numbers"
# A second table whose generated column sends every UPDATE down the rewriting road.
G_TABLE = {"s": "Text", "n": "Integer", "up": "Text"}
T_DDL = "CREATE TABLE t (s TEXT, n INTEGER, name TEXT, emb VECTOR, meta JSON)"
# A table with a VECTOR column, named "emb" (the field every other collection's vectors use)
# or "vec" as its renames take it.
VT_DDL = "CREATE TABLE vt (s TEXT, emb VECTOR)"
VEC_NAMES = ("emb", "vec")
G_DDL = "CREATE TABLE g (s TEXT, n INTEGER, up TEXT GENERATED AS (UPPER(s)))"


class Mismatch(AssertionError):
    pass


# Statements run, and those the model accepted with rows changed: a run whose statements all
# were refused or touched nothing would compare only empty states.
TALLY = collections.Counter()


# ---- the model ----

def matches_kind(value, kind):
    if value is None:
        return True
    if kind == "Text":
        return isinstance(value, str)
    if kind in ("Integer", "Real"):
        return isinstance(value, (int, float)) and not isinstance(value, bool)
    if kind == "Vector":
        return is_numbers(value)
    return True


def f32(x):
    """The nearest 32-bit float, as a vector stores a component."""
    if not math.isfinite(x) or abs(x) > 3.4028234663852886e38:
        return x
    return struct.unpack("f", struct.pack("f", x))[0]


def narrow(v):
    return [f32(x) for x in v]


class Stored(list):
    """A declared VECTOR column's value as its row shows it: the stored 32-bit vector, which
    a comparison meets with its literal narrowed the same way."""


def is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def holds(doc, cond):
    """A collection SELECT's reading of a condition: ordering comparisons pass numbers
    only, = needs the same kind and value, != is its negation, IS NULL takes a missing
    member too."""
    op = cond[0]
    if op == "and":
        return holds(doc, cond[1]) and holds(doc, cond[2])
    if op == "or":
        return holds(doc, cond[1]) or holds(doc, cond[2])
    if op == "null":
        return doc.get(cond[1]) is None
    _, field, cmp, lit = cond
    value = doc.get(field, KeyError)
    if cmp in ("=", "!="):
        if isinstance(value, Stored) and is_numbers(lit):
            equal = value == narrow(lit)
        else:
            equal = (value is not KeyError and is_number(value) == is_number(lit)
                     and type(value) is not bool and value == lit)
        return equal if cmp == "=" else not equal
    if not is_number(value):
        return False
    return {"<": value < lit, "<=": value <= lit, ">": value > lit, ">=": value >= lit}[cmp]


def cond_sql(cond, value=None):
    """`value` writes a vector's literal: as SQL, or as a parameter."""
    value = value or sql_literal
    op = cond[0]
    if op in ("and", "or"):
        return f"({cond_sql(cond[1], value)} {op.upper()} {cond_sql(cond[2], value)})"
    if op == "null":
        return f"{cond[1]} IS NULL"
    _, field, cmp, lit = cond
    return f"{field} {cmp} {value(lit) if isinstance(lit, list) else sql_literal(lit)}"


def sql_literal(v):
    if v is None:
        return "NULL"
    if isinstance(v, str):
        return "'" + v.replace("'", "''") + "'"
    if isinstance(v, dict):
        return sql_literal(json.dumps(v))
    return json.dumps(v)


def meta_matches(meta, props):
    """Edges without metadata never match properties; numbers compare by value."""
    return meta is not None and all(
        k in meta and same_value(meta[k], v) for k, v in (props or {}).items())


def same_value(a, b):
    """JSON equality: numbers by value, every other kind only with its own (true is not 1)."""
    if is_number(a) and is_number(b):
        return a == b
    return type(a) is type(b) and a == b


class Model:
    def __init__(self):
        self.docs = {}                  # slug -> members without the time keys
        self.edges = []                 # [from, to, type, meta dict or None]
        # Declared tables and their columns. CREATE INDEX on an undeclared collection
        # declares it with no columns.
        self.decl = {"t": dict(TABLE), "vt": {"s": "Text", "emb": "Vector"}}
        self.vec_vectors = {}           # slug -> its "vec" vector
        self.vectors = {}               # slug -> its "emb" vector, which no member shows
        # slug -> its "meta" vector: a SQL-written numeric array of two numbers, which stays
        # the document's member too (t declares meta JSON; elsewhere it is undeclared).
        self.meta = {}
        # The field's length, fixed by the runner's first vector. (Whether a field whose
        # vectors are all gone still holds to its length is left open: a checkpoint forgets
        # it, so the runner keeps one vector that no step removes.)
        self.dim = 2
        self.view = None                # (condition, projection, source collection)
        self.gone = set()               # slugs removed since the last check: new times

    def copy(self):
        m = Model()
        m.docs = json.loads(json.dumps(self.docs))
        m.edges = json.loads(json.dumps(self.edges))
        m.decl = {k: dict(v) for k, v in self.decl.items()}
        m.vectors = dict(self.vectors)
        m.vec_vectors = dict(self.vec_vectors)
        m.meta = dict(self.meta)
        m.dim = self.dim
        m.view = self.view
        m.gone = set(self.gone)
        return m

    def collection(self, name):
        return {s: d for s, d in self.docs.items() if d.get("_collection") == name}

    def put(self, slug, doc):
        doc = dict(doc)
        doc.setdefault("_id", slug)
        doc.setdefault("_key", slug.split("/", 1)[1])
        self.docs[slug] = doc

    def table_of(self, coll):
        return self.decl.get(coll)

    def row(self, slug):
        """The document as a SELECT * row shows it: a declared VECTOR column shows the stored
        vector, which the document does not hold."""
        doc = self.docs[slug]
        if self.vector_column(doc.get("_collection")) and slug in self.vectors:
            return dict(doc, emb=self.vectors[slug])
        return doc

    def view_of(self, slug):
        """The document as a filter reads it: a declared VECTOR column holds its stored
        vector."""
        doc = self.docs[slug]
        if self.vector_column(doc.get("_collection")) and slug in self.vectors:
            return dict(doc, emb=Stored(self.vectors[slug]))
        return doc

    def vector_column(self, coll):
        """Whether the collection's table declares emb a VECTOR column, which keeps its
        values apart from the document: every other SQL write of a numeric array keeps it as
        a member as well as a vector."""
        return (self.decl.get(coll) or {}).get("emb") == "Vector"

    def generate(self, coll, doc):
        """g's generated column, made again by every INSERT and UPDATE of its rows."""
        if "up" in self.decl.get(coll, {}):
            v = doc.get("s")
            # A member reads as text: none for missing or null, else its compact JSON.
            text = "" if v is None else v if isinstance(v, str) else json.dumps(
                v, separators=(",", ":"), ensure_ascii=False)
            # UPPER of a missing or null member is null.
            doc["up"] = None if v is None else text.upper()

    def link_meta(self, f, t, ty, meta):
        """A "_key" in the metadata names the edge among its source's edges of the type: a
        later link with that key rewrites the metadata, wherever it points."""
        key = meta.get("_key")
        if isinstance(key, str):
            for e in self.edges:
                if e[0] == f and e[2] == ty and e[3] is not None and e[3].get("_key") == key:
                    e[3] = dict(meta)
                    return
        self.edges.append([f, t, ty, dict(meta)])

    def unlink_where(self, f, t, ty, props):
        keep = [e for e in self.edges
                if e[:3] != [f, t, ty] or (props and not meta_matches(e[3], props))]
        gone = len(self.edges) - len(keep)
        self.edges = keep
        return gone

    def update_edges(self, f, t, ty, props, sets):
        hit = [e for e in self.edges if e[:3] == [f, t, ty] and e[3] is not None
               and meta_matches(e[3], props)]
        for e in hit:
            e[3].update(sets)
        return len(hit)

    def remove(self, slug):
        if self.docs.pop(slug, None) is not None:
            self.vectors.pop(slug, None)
            self.vec_vectors.pop(slug, None)
            self.meta.pop(slug, None)
            self.gone.add(slug)
            self.edges = [e for e in self.edges if slug not in (e[0], e[1])]

    # Each statement returns its row count or raises Refused, leaving the model as it was.
    def run(self, st):
        kind = st[0]
        if kind in VIEW_VERBS and st[1] == VIEW and self.view is not None:
            # The next REFRESH would undo it: refused, or for a fault of its own, whichever
            # the engine meets first.
            words = [re.escape(f"cannot {VIEW_VERBS[kind]} materialized view '{VIEW}': "
                               "REFRESH VIEW replaces its rows")]
            plain = self.copy()
            plain.view = None
            try:
                plain.run(st)
            except Refused as r:
                words.append(r.pattern)
            raise Refused("|".join(words), pattern=True)
        if kind == "vcol":
            return self.run_vector_column(st)
        if kind == "insert":
            _, coll, cols, rows = st[:4]
            if "_key" not in cols:
                raise Refused("requires a `_key` field")
            # Which of a statement's faults is told first is the engine's to choose; every
            # one of them is a right answer.
            docs, keys, faults, dim = [], set(), [], self.dim
            for r in rows:
                doc = {"_collection": coll}
                for c, v in zip(cols, r):
                    if c == "emb" and is_numbers(v):
                        if not all_finite(v):
                            faults.append(NOT_FINITE)
                        dim = dim or len(v)
                        if len(v) != dim:
                            faults.append(VECTOR_FAULT)
                        if not self.vector_column(coll):
                            doc[c] = v      # a member too, as a put of the row keeps it
                    else:
                        # Anything but a vector is a member: a VECTOR column takes a null
                        # and refuses the rest.
                        doc[c] = json_looking(v)
                table = self.table_of(coll)
                if table:
                    self.generate(coll, doc)
                    for c, kind_ in table.items():
                        if c in doc and not matches_kind(doc[c], kind_):
                            faults.append(re.escape(f"field '{c}': expected {kind_}"))
                if doc["_key"] in keys:
                    faults.append("appears more than once in one INSERT")
                keys.add(doc["_key"])
                doc["_id"] = f"{coll}/{doc['_key']}"
                docs.append(doc)
            if faults:
                raise Refused("|".join(faults), pattern=True)
            self.dim = dim
            for doc, r in zip(docs, rows):
                slug = doc["_id"]
                old = self.docs.get(slug)
                self.docs[slug] = doc
                # A row over a document replaces the vectors its values speak of: a numeric
                # array's follows it, any other value removes it, and so does a member the
                # row leaves out whose array made it (a VECTOR column it leaves out keeps its
                # vector, as does a vector no member made).
                for field, store in (("emb", self.vectors), ("meta", self.meta)):
                    v = r[cols.index(field)] if field in cols else KeyError
                    if v is not KeyError and is_numbers(v):
                        store[slug] = narrow(v)
                    elif slug in store and (v is not KeyError or (
                            not (field == "emb" and self.vector_column(coll))
                            and old is not None and isinstance(old.get(field), list))):
                        del store[slug]
            return len(docs)
        if kind == "update":
            _, coll, sets, cond = st[:4]
            hit = [s for s in self.collection(coll) if holds(self.view_of(s), cond)]
            table, faults = self.table_of(coll), []
            for f, v in sets:
                if hit and table and f in table and not matches_kind(v, table[f]):
                    faults.append(re.escape(f"field '{f}': expected {table[f]}"))
                if hit and f == "emb" and is_numbers(v):
                    if not all_finite(v):
                        faults.append(NOT_FINITE)
                    if len(v) != (self.dim or len(v)):
                        faults.append(VECTOR_FAULT)
                    self.dim = self.dim or len(v)
            if faults:
                raise Refused("|".join(faults), pattern=True)
            for s in hit:
                for f, v in sets:
                    # A numeric array's vector follows it; any other value removes it.
                    store = {"emb": self.vectors, "meta": self.meta}.get(f)
                    if store is not None and is_numbers(v):
                        store[s] = narrow(v)
                    elif store is not None:
                        store.pop(s, None)
                    if f == "emb" and self.vector_column(coll) and is_numbers(v):
                        self.docs[s].pop(f, None)   # the column's vector is no member
                    else:
                        self.docs[s][f] = v
                self.generate(coll, self.docs[s])
            return len(hit)
        if kind == "delete":
            _, coll, cond = st
            pool = self.docs if coll == "ALL" else self.collection(coll)
            hit = [s for s in pool if cond is None or holds(self.view_of(s), cond)]
            for s in hit:
                self.remove(s)
            return len(hit)
        if kind == "edge_insert":
            for f, t, ty, meta in st[1]:
                if meta is None:
                    self.edges.append([f, t, ty, None])
                else:
                    self.link_meta(f, t, ty, meta)
            return len(st[1])
        if kind == "match_insert":
            # A graph condition compares strictly: only a number passes a range.
            _, coll, low, target, ty = st
            hit = [s for s, d in self.collection(coll).items()
                   if is_number(d.get("n")) and d["n"] >= low]
            for s in hit:
                self.edges.append([s, target, ty, None])
            return len(hit)
        if kind == "edge_delete":
            # The count is the statement's items, whether or not an edge went.
            for f, t, ty, props in st[1]:
                self.unlink_where(f, t, ty, props)
            return len(st[1])
        if kind == "edge_update":
            _, f, t, ty, field, value, props = st
            return self.update_edges(f, t, ty, props, {field: value})
        if kind == "rename_table":
            _, a, b = st
            # A name whose collection holds documents is taken even when undeclared.
            if b in self.decl:
                raise Refused(f"table '{b}' already exists")
            if a not in self.decl:
                raise Refused(f"table '{a}' does not exist")
            if self.collection(b):
                raise Refused(f"table '{b}' already exists")
            self.decl[b] = self.decl.pop(a)
            if self.view is not None and self.view[2] == a:
                # A view follows its source's new name.
                self.view = self.view[:2] + (b,)
            moved = self.collection(a)
            for d in moved.values():
                d["_collection"] = b
            return len(moved)
        if kind == "alter":
            _, op, a, b = st
            if "t" not in self.decl:
                raise Refused("table 't' does not exist")
            table = self.decl["t"]
            if op == "drop_if" and a not in table:
                return 0
            if op == "type":
                if a not in table:
                    raise Refused(f"column '{a}' does not exist")
                # The stored values must be what the new type takes, as an INSERT of them
                # would be; they are kept as they are.
                if table[a] != b:
                    for d in self.collection("t").values():
                        if not matches_kind(d.get(a), b):
                            raise Refused(re.escape(f"field '{a}': expected {b}"), pattern=True)
                table[a] = b
                return 0
            if op == "add":
                if a in table:
                    raise Refused(f"column '{a}' already exists")
                table[a] = b
                return 0
            if a not in table:
                raise Refused(f"column '{a}' does not exist")
            if op == "rename" and b in table:
                raise Refused(f"column '{b}' already exists")
            kind_ = table.pop(a)
            if op == "rename":
                table[b] = kind_
                if self.view is not None and self.view[2] == "t":
                    # The view's query reads the column under its new name.
                    cond, proj, source = self.view
                    self.view = (renamed_cond(cond, a, b), renamed_proj(proj, a, b), source)
            count = 0
            for d in self.collection("t").values():
                if a in d:
                    count += 1
                    v = d.pop(a)
                    if op == "rename":
                        d[b] = v
            return count
        if kind == "declare_g":
            self.decl["g"] = dict(G_TABLE)  # a declaration again replaces the one before
            return 1
        if kind == "declare_t":
            self.decl["t"] = dict(TABLE)
            return 1
        if kind == "drop_table":
            _, coll, if_exists = st
            hit = list(self.collection(coll))
            declared = self.table_of(coll) is not None
            if not hit and not declared:
                if if_exists:
                    return 0
                raise Refused(f"table '{coll}' does not exist")
            for s in hit:
                self.remove(s)
            self.decl.pop(coll, None)
            return len(hit)
        if kind == "drop_missing":
            raise Refused("table 'nope' does not exist")
        if kind == "view":
            # The name must not take over documents that are not a view's.
            if self.view is None and self.collection(VIEW):
                raise Refused(f"materialized view name '{VIEW}' is already a table or collection")
            if self.view is not None:
                # A redefinition replaces the rows as a refresh of the new query does; a
                # refused row throws this copy away, the old view whole.
                for s in list(self.collection(VIEW)):
                    self.remove(s)
            self.view = st[1:]
            return self.populate()
        if kind == "refresh":
            if self.view is None:
                raise Refused(f"no materialized view named '{VIEW}'")
            # A FROM that names no table, no collection with members and no view would
            # empty the view without a word: refused.
            source = self.view[2]
            if (self.table_of(source) is None and source != VIEW
                    and not self.collection(source)):
                raise Refused(f"materialized view '{VIEW}' reads '{source}', which is no "
                              "table or collection")
            for s in list(self.collection(VIEW)):
                self.remove(s)
            return self.populate()
        raise ValueError(kind)

    # ---- the VECTOR column of vt ----

    def field_vectors(self, name):
        return self.vectors if name == "emb" else self.vec_vectors

    def vt_vector_column(self):
        """vt's VECTOR column, none after a DROP."""
        return next((c for c, k in self.decl["vt"].items() if k == "Vector"), None)

    def run_vector_column(self, st):
        """An INSERT into vt (its vector under the column as it is named now) or an ALTER of
        the column: RENAME moves vt's vectors to the new name, DROP takes them away, other
        collections' vectors under the same name stay."""
        _, op, a, b = st[:4]
        table = self.decl["vt"]
        if op == "insert":
            key, s, vec = a, b, st[4]
            slug = f"vt/{key}"
            col = st[5]
            if col is not None and vec is not None:
                # "emb" keeps the runner's fixed vector, and with it its length.
                held = [self.dim] if col == "emb" else [len(v) for v in self.vec_vectors.values()]
                if held and held[0] != len(vec):
                    raise Refused(VECTOR_FAULT, pattern=True)
                self.field_vectors(col)[slug] = vec
            self.docs[slug] = {"_collection": "vt", "_key": key, "_id": slug, "s": s}
            return 1
        if op == "add":
            if a in table:
                raise Refused(f"column '{a}' already exists in 'vt'")
            table[a] = "Vector"
            return 0
        if a not in table:
            raise Refused(f"column '{a}' does not exist in 'vt'")
        if op == "rename" and b in table:
            raise Refused(f"column '{b}' already exists in 'vt'")
        mine = {s: v for s, v in self.field_vectors(a).items()
                if self.docs.get(s, {}).get("_collection") == "vt"}
        if op == "rename" and mine:
            others = [self.dim] if b == "emb" else \
                [len(v) for s, v in self.vec_vectors.items() if s not in mine]
            if others and others[0] != len(next(iter(mine.values()))):
                raise Refused(f"field '{b}' holds vectors of")
        kind_ = table.pop(a)
        if op == "rename":
            table[b] = kind_
        for s, v in mine.items():
            del self.field_vectors(a)[s]
            if op == "rename":
                self.field_vectors(b)[s] = v
        return len(mine)

    def populate(self):
        """A view's rows become documents keyed by their "id", else "_key"; a row without a
        text key, or a key twice, refuses the whole population."""
        cond, proj, source = self.view
        hits = [s for s in self.collection(source) if holds(self.view_of(s), cond)]
        rows = [project(self.row(s), proj) for s in hits]
        keys = [r["id"] if "id" in r else r.get("_key") for r in rows]
        no_key = any(not isinstance(k, str) for k in keys)
        twice = len(set(k for k in keys if isinstance(k, str))) < len(
            [k for k in keys if isinstance(k, str)])
        if no_key or twice:
            # Which one is told first depends on the rows' order, which a model leaves open.
            raise Refused("|".join(
                ([re.escape(f"materialized view '{VIEW}' projection must include")] if no_key
                 else []) + (["in more than one row"] if twice else [])), pattern=True)
        for row, key, src in zip(rows, keys, hits):
            slug = f"{VIEW}/{key}"
            doc = dict(row, _key=key, _collection=VIEW)
            doc.setdefault("_id", slug)
            self.docs[slug] = doc
            # A row showing its table's VECTOR column carries the vector into the view.
            if "emb" in row and self.vector_column(source) and src in self.vectors:
                self.vectors[slug] = self.vectors[src]
        return len(rows)


def is_numbers(v):
    """A non-empty list of numbers only: what a SQL write keeps as a vector too."""
    return isinstance(v, list) and bool(v) and all(is_number(x) for x in v)


def all_finite(v):
    """Whether every component is a finite 32-bit float."""
    return all(math.isfinite(x) and abs(x) <= 3.4028234663852886e38 for x in v)


def json_looking(v):
    """An INSERT stores a text bracketed like a JSON object or array as the JSON it reads
    as, when it reads."""
    if isinstance(v, str):
        t = v.strip()
        if (t[:1], t[-1:]) in (("{", "}"), ("[", "]")):
            try:
                return json.loads(t)
            except ValueError:
                pass
    return v


class Refused(Exception):
    """The words of the error a refused statement must raise (a regular expression when
    `pattern`)."""

    def __init__(self, words, pattern=False):
        super().__init__(words)
        self.pattern = words if pattern else re.escape(words)


def proj_items(proj):
    """(member, name in the row) of each item of a projection such as "s AS id, n"."""
    items = []
    for item in proj.split(","):
        words = item.split()
        items.append((words[0], words[2] if len(words) == 3 else words[0]))
    return items


def project(doc, proj):
    if proj == "*":
        return dict(doc)
    return {alias: doc[name] for name, alias in proj_items(proj) if name in doc}


def renamed_cond(cond, a, b):
    if cond[0] in ("and", "or"):
        return (cond[0], renamed_cond(cond[1], a, b), renamed_cond(cond[2], a, b))
    if cond[1] == a:
        return (cond[0], b) + cond[2:]
    return cond


def renamed_proj(proj, a, b):
    if proj == "*":
        return proj
    return ", ".join(f"{b if name == a else name}" + (f" AS {alias}" if alias != name else "")
                     for name, alias in proj_items(proj))


def with_params(st):
    """The statement's SQL and its parameters: a statement marked "$" passes its values
    (all but JSON-looking texts, which only a literal turns into objects) as parameters."""
    kind, params = st[0], []

    def value(v):
        if st[-1] != "$" or (isinstance(v, str) and v.startswith("{")):
            return sql_literal(v)
        params.append(v)
        return f"${len(params)}"

    if kind == "insert":
        _, coll, cols, rows = st[:4]
        values = ", ".join("(" + ", ".join(value(v) for v in r) + ")" for r in rows)
        return f"INSERT INTO {coll} ({', '.join(cols)}) VALUES {values}", params
    if kind == "update":
        _, coll, sets, cond = st[:4]
        assigns = ", ".join(f"{f} = {value(v)}" for f, v in sets)
        return f"UPDATE {coll} SET {assigns} WHERE {cond_sql(cond, value)}", params
    return statement_sql(st), params


def props_sql(props):
    if not props:
        return ""
    return " {" + ", ".join(f"{k}: {sql_literal(v)}" for k, v in props.items()) + "}"


def edge_sql(f, t, ty, props):
    return f"({sql_literal(f)})-[:{ty}{props_sql(props)}]->({sql_literal(t)})"


def statement_sql(st):
    kind = st[0]
    if kind in ("insert", "update"):
        return with_params(st[:4])[0]
    if kind == "delete":
        _, coll, cond = st
        return f"DELETE FROM {coll}" + (f" WHERE {cond_sql(cond)}" if cond else "")
    if kind == "edge_insert":
        return "INSERT " + ", ".join(edge_sql(f, t, ty, meta) for f, t, ty, meta in st[1])
    if kind == "match_insert":
        _, coll, low, target, ty = st
        return f"MATCH (p:{coll}) WHERE p.n >= {low} INSERT (p)-[:{ty}]->({sql_literal(target)})"
    if kind == "edge_delete":
        return "DELETE " + ", ".join(edge_sql(f, t, ty, p) for f, t, ty, p in st[1])
    if kind == "edge_update":
        _, f, t, ty, field, value, props = st
        return f"UPDATE {edge_sql(f, t, ty, props)} SET {field} = {sql_literal(value)}"
    if kind == "alter":
        _, op, a, b = st
        if op == "add":
            return f"ALTER TABLE t ADD COLUMN {a} {b.upper()}"
        if op == "drop":
            return f"ALTER TABLE t DROP COLUMN {a}"
        if op == "drop_if":
            return f"ALTER TABLE t DROP COLUMN IF EXISTS {a}"
        if op == "type":
            return f"ALTER TABLE t ALTER COLUMN {a} TYPE {b.upper()}"
        return f"ALTER TABLE t RENAME COLUMN {a} TO {b}"
    if kind == "vcol":
        return vector_column_sql(st)
    if kind == "drop_missing":
        return "DROP TABLE nope"
    if kind == "rename_table":
        return f"ALTER TABLE {st[1]} RENAME TO {st[2]}"
    if kind == "declare_g":
        return G_DDL
    if kind == "declare_t":
        return T_DDL
    if kind == "drop_table":
        return f"DROP TABLE {'IF EXISTS ' if st[2] else ''}{st[1]}"
    if kind == "view":
        return (f"CREATE MATERIALIZED VIEW {VIEW} AS SELECT {st[2]} FROM {st[3]} "
                f"WHERE {cond_sql(st[1])}")
    if kind == "refresh":
        return f"REFRESH VIEW {VIEW}"
    raise ValueError(kind)


def vector_column_sql(st):
    _, op, a, b = st[:4]
    if op == "insert":
        # The column as the runner found it named (Runner.sql).
        col, vec = st[5], st[4]
        if col is None or vec is None:
            return f"INSERT INTO vt (_key, s) VALUES ({sql_literal(a)}, {sql_literal(b)})"
        return (f"INSERT INTO vt (_key, s, {col}) VALUES ({sql_literal(a)}, {sql_literal(b)}, "
                f"{json.dumps(vec)})")
    if op == "add":
        return f"ALTER TABLE vt ADD COLUMN {a} VECTOR"
    if op == "drop":
        return f"ALTER TABLE vt DROP COLUMN {a}"
    return f"ALTER TABLE vt RENAME COLUMN {a} TO {b}"


def gen_vector_column(rng, model):
    """An INSERT into vt or an ALTER of its VECTOR column."""
    col = model.vt_vector_column()
    r = rng.random()
    if r < 0.6:
        vec = None if rng.random() < 0.15 else \
            [rng.randint(-3, 3) for _ in range(3 if rng.random() < 0.1 else 2)]
        return ("vcol", "insert", rng.choice(KEYS), rng.choice(WORDS), vec, col)
    if r < 0.8:
        a = col if col is not None and rng.random() < 0.8 else rng.choice(VEC_NAMES)
        return ("vcol", "rename", a, rng.choice([n for n in VEC_NAMES if n != a]))
    if r < 0.9:
        return ("vcol", "drop", col or rng.choice(VEC_NAMES), None)
    return ("vcol", "add", rng.choice(VEC_NAMES), None)


# ---- generation ----

def gen_value(rng, field):
    if field == "n":
        # Whole numbers, halves, and doubles that need all their digits to read back.
        return rng.choice([rng.randint(-5, 9), rng.randint(-5, 9), None,
                           rng.randint(-10, 18) / 2, rng.choice([1, -1]) * (0.1 + rng.random()) *
                           rng.choice([1, 1000, 2 ** 40])])
    if field in ("s", "name", "x", "y"):
        return rng.choice(WORDS + [None])
    return rng.randint(0, 3)


def gen_doc(rng, coll):
    if rng.random() < 0.1:
        coll = rng.choice(COLLS)    # a document may move to another collection
    doc = {"_collection": coll}
    for f in ("n", "s", "name"):
        if rng.random() < 0.75:
            doc[f] = gen_value(rng, f)
    if rng.random() < 0.4:
        # Nested members named like the top-level ones, before or after them in the text.
        nested = {"n": rng.randint(0, 3), "b": [rng.choice(WORDS), {"s": "x"}]}
        if rng.random() < 0.5:
            doc = {"o": nested, **doc}
        else:
            doc["o"] = nested
    if coll == "u" and rng.random() < 0.2:
        doc["n"] = rng.choice(WORDS)      # an undeclared collection takes any kind
    return doc


def gen_cond(rng, depth=0):
    r = rng.random()
    if depth < 1 and r < 0.2:
        return (rng.choice(["and", "or"]), gen_cond(rng, 1), gen_cond(rng, 1))
    if r < 0.3:
        return ("null", rng.choice(["n", "s", "emb"]))
    if r < 0.38:
        # A vector compared as its column stores it (32-bit), a member as written.
        return ("cmp", "emb", rng.choice(["=", "!="]), gen_vector(rng))
    if r < 0.45:
        return ("cmp", "_key", "=", rng.choice(KEYS))
    if r < 0.7:
        return ("cmp", "s", rng.choice(["=", "!="]), rng.choice(WORDS))
    return ("cmp", "n", rng.choice(["=", "!=", "<", "<=", ">", ">="]), rng.randint(-3, 8))


# Vectors from a small pool, so that comparisons meet stored ones: integers, and decimals no
# 32-bit float holds, one of them the widened float of another (0.1), so that a literal meets
# a stored vector only at the column's precision.
VECTORS = [[0.1, 0.7], [0.10000000149011612, 0.7], [-1.3, 2.5], [1, 2], [0, -3], [2.5, 0.1]]
# Values of a vector's field that are no vector: in a VECTOR column a null clears it and the
# rest are refused; elsewhere each is a member and removes the field's vector.
NOT_VECTORS = [None, "none", 7, [[1, 2], [3, 4]], ["a", "b"]]


def gen_vector(rng):
    return list(rng.choice(VECTORS))


def gen_emb(rng):
    return rng.choice(NOT_VECTORS) if rng.random() < 0.25 else gen_vector(rng)


def gen_insert(rng, coll):
    cols = ["_key"] + rng.sample(["n", "s", "name"], rng.randint(1, 3))
    if coll == "u" and rng.random() < 0.3:
        cols.append("o")
    if rng.random() < 0.25:
        cols.append("emb")
    if rng.random() < 0.15:
        cols.append("meta")
    if coll == "u" and rng.random() < 0.05:
        # Refused: an undeclared collection has no key of its own to give (a declared
        # table draws a random one, which a model cannot foretell).
        cols.remove("_key")
    keys = rng.sample(KEYS, rng.choice([1, 1, 2, 3]))
    if rng.random() < 0.08:
        keys.append(keys[0])                # refused: a key twice in one statement
    rows = []
    for k in keys:
        row = []
        for c in cols:
            if c == "_key":
                row.append(k)
            elif c == "o":
                row.append(json.dumps({"a": rng.randint(0, 3)}))
            elif c == "emb":
                row.append(gen_emb(rng))
            elif c == "meta":
                row.append(meta_array(rng))
            else:
                row.append(gen_value(rng, c))
        rows.append(row)
    params = rng.random() < 0.3
    if "emb" in cols and not params:
        # A literal array of anything but numbers is the parser's refusal, not the column's.
        for row in rows:
            if isinstance(row[cols.index("emb")], list) and not is_numbers(row[cols.index("emb")]):
                row[cols.index("emb")] = None
    if "emb" in cols and rng.random() < 0.15:
        rows[-1][cols.index("emb")] = [1, 2, 3]    # refused once the field has vectors
    elif "emb" in cols and rng.random() < 0.1:
        rows[-1][cols.index("emb")] = not_finite(rng, params)
    elif coll != "u" and rng.random() < 0.1:
        # A value of the wrong kind for a declared column.
        i = rng.randrange(len(rows))
        c = rng.choice([c for c in cols if c in ("n", "s", "name")])
        rows[i][cols.index(c)] = "oops" if c == "n" else 7
    return ("insert", coll, cols, rows) + (("$",) if params else ())


def gen_update(rng, coll):
    fields = rng.sample(["n", "s", "name", "extra"], rng.randint(1, 2))
    sets = [(f, gen_value(rng, f)) for f in fields]
    if coll != "u" and rng.random() < 0.1:
        sets[0] = ("n", "oops")
    elif rng.random() < 0.15:
        emb = gen_emb(rng)
        sets.append(("emb", emb + [1] if is_numbers(emb) and rng.random() < 0.2 else emb))
    if rng.random() < 0.1:
        sets.append(("meta", meta_array(rng)))
    params = rng.random() < 0.3
    if not params:
        sets = [(f, None if f == "emb" and isinstance(v, list) and not is_numbers(v) else v)
                for f, v in sets]
    if sets[-1][0] == "emb" and rng.random() < 0.15:
        sets[-1] = ("emb", not_finite(rng, params))
    if coll == "u" and rng.random() < 0.1:
        sets.append(("o", '{"a": 1}'))       # stays a string in an UPDATE
    return ("update", coll, sets, gen_cond(rng)) + (("$",) if params else ())


def meta_array(rng):
    """A JSON column's array of two numbers: a vector of its field as well."""
    return [rng.randint(-3, 3), rng.randint(-3, 3)]


def not_finite(rng, params):
    """A two-component vector value with a component no finite 32-bit float holds: beyond
    the float range as a literal, or a NaN or an infinity as a parameter."""
    bad = rng.choice([math.nan, math.inf, -math.inf, 10 ** 39]) if params else 10 ** 39
    return rng.sample([bad, rng.randint(-3, 3)], 2)


def some_slug(rng, model):
    pool = sorted(model.docs) or [f"u/{KEYS[0]}"]
    if rng.random() < 0.1:
        return f"{rng.choice('tu')}/{rng.choice(KEYS)}"
    return rng.choice(pool)


def some_edge(rng, model):
    if model.edges and rng.random() < 0.9:
        return tuple(rng.choice(model.edges)[:3])
    return some_slug(rng, model), some_slug(rng, model), rng.choice("pq")


def meta_value(rng):
    return rng.choice([rng.randint(0, 3), rng.randint(0, 3), "alder", "brook", True, False, None])


def gen_meta(rng, keyed=True):
    meta = {k: meta_value(rng) for k in rng.sample(["w", "z", "tag"], rng.randint(1, 2))}
    if keyed and rng.random() < 0.3:
        meta["_key"] = rng.choice(["e1", "e2"])
    return meta


def gen_props(rng):
    return {rng.choice("wz"): meta_value(rng)} if rng.random() < 0.4 else None


def gen_sql(rng, model):
    r = rng.random()
    coll = rng.choice(COLLS)
    if model.view is not None and r < 0.6 and rng.random() < 0.05:
        coll = VIEW   # INSERT, UPDATE or DELETE into the view's rows: refused
    if r < 0.3:
        return gen_insert(rng, coll)
    if r < 0.5:
        return gen_update(rng, coll)
    if r < 0.6:
        if rng.random() < 0.1:
            coll = "ALL"
        return ("delete", coll, gen_cond(rng) if rng.random() < 0.9 else None)
    if r < 0.63:
        return ("match_insert", coll, rng.randint(-2, 6), some_slug(rng, model), "m")
    if r < 0.7:
        items = []
        for _ in range(rng.randint(1, 2)):
            meta = gen_meta(rng) if rng.random() < 0.5 else None
            items.append((some_slug(rng, model), some_slug(rng, model), rng.choice("pq"), meta))
        return ("edge_insert", items)
    if r < 0.75:
        f, t, ty = some_edge(rng, model)
        return ("edge_delete", [(f, t, ty, gen_props(rng))])
    if r < 0.8:
        f, t, ty = some_edge(rng, model)
        return ("edge_update", f, t, ty, rng.choice(["w", "z"]), meta_value(rng), gen_props(rng))
    if r < 0.87:
        col = rng.choice(["x", "y", "name", "n", "s"])
        op = rng.choice(["add", "drop", "rename", "drop_if", "type"])
        if op in ("add", "type"):
            return ("alter", op, col, rng.choice(["Text", "Integer"]))
        return ("alter", op, col, rng.choice(["x", "y", "name"]))
    if r < 0.91:
        return ("view", gen_cond(rng), rng.choice(["*", "*", "_key, n", "s AS id, n"]),
                rng.choice(["u", "u", "t"]))
    if r < 0.93:
        return ("refresh",)
    if r < 0.95:
        return ("rename_table",) + tuple(rng.sample(["t", "t2", "g"], 2))
    if r < 0.97:
        return ("drop_table", rng.choice(COLLS), rng.random() < 0.3)
    return (rng.choice(["declare_t", "declare_g"]),)


def gen_direct(rng, model):
    r = rng.random()
    if r < 0.35:
        coll = rng.choice(COLLS)
        return ("put", f"{coll}/{rng.choice(KEYS)}", gen_doc(rng, coll))
    if r < 0.5:
        pairs = []
        for _ in range(rng.randint(1, 4)):
            coll = rng.choice(COLLS)
            slug = pairs[-1][0] if pairs and rng.random() < 0.3 else f"{coll}/{rng.choice(KEYS)}"
            pairs.append((slug, gen_doc(rng, slug.split("/")[0])))
        return ("put_many", pairs)
    if r < 0.65:
        return ("remove", some_slug(rng, model))
    if r < 0.8:
        return ("link", some_slug(rng, model), some_slug(rng, model), rng.choice("pq"))
    if r < 0.9:
        return ("link_meta", some_slug(rng, model), some_slug(rng, model), rng.choice("pq"),
                gen_meta(rng))
    if r < 0.91:
        return ("put_vector", some_slug(rng, model), [rng.randint(-3, 3), rng.randint(-3, 3)])
    if r < 0.93:
        return ("link_many", [(some_slug(rng, model), some_slug(rng, model), rng.choice("pq"))
                              for _ in range(rng.randint(1, 3))])
    f, t, ty = some_edge(rng, model)
    r = rng.random()
    if r < 0.4:
        return ("unlink", f, t, ty)
    if r < 0.7:
        return ("unlink_where", f, t, ty, gen_props(rng) or {"w": meta_value(rng)})
    return ("update_edge", f, t, ty, gen_props(rng) or {}, gen_meta(rng, keyed=False))


def gen_step(rng, model):
    r = rng.random()
    if r < 0.04:
        return ("bulk", [gen_direct(rng, model) for _ in range(rng.randint(1, 5))])
    if r < 0.35:
        return gen_direct(rng, model)
    if r < 0.45:
        return ("sql", gen_vector_column(rng, model))
    if r < 0.75:
        return ("sql", gen_sql(rng, model))
    if r < 0.88:
        inner = []
        for _ in range(rng.randint(1, 5)):
            r = rng.random()
            if r < 0.05:
                inner.append(("now", rng.choice(["COMPACT", "SET WAL_MODE = logical",
                                                 "SET WAL_MODE = physical", "SET WAL_FORMAT = json"])))
            elif r < 0.1:
                inner.append(("read_only",))
            elif r < 0.3:
                inner.append(gen_direct(rng, model))
            else:
                inner.append(("sql", gen_sql(rng, model)))
        end = rng.choice(["commit", "commit", "rollback", "fail"])
        if end == "fail":
            inner.insert(rng.randint(0, len(inner)), ("sql", ("drop_missing",)))
        return ("txn", inner, "commit" if end == "fail" else end)
    if r < 0.93:
        coll, spec = rng.choice(INDEXES)
        return ("index", rng.choice(["CREATE", "DROP"]), coll, spec)
    if r < 0.95:
        return ("wal", rng.choice(["WAL_MODE = logical", "WAL_MODE = physical",
                                   "WAL_FORMAT = json", "WAL_FORMAT = binary"]))
    return ("reopen", rng.choice(["full", "compact", "read_only", "paged", "paged_writer"]))


# ---- checking ----

def read_doc(text, where):
    doc = json.loads(text)
    for k in TIME_KEYS:
        if not isinstance(doc.get(k), int):
            raise Mismatch(f"{where}: {k} missing or not an integer in {text}")
    return doc


class Runner:
    """Applies steps to a durable database and the model, checking as it goes."""

    def __init__(self, path):
        self.path = path
        self.db = DB(path)
        self.db.execute(T_DDL)
        self.db.execute(VT_DDL)
        self.db.put_vector(FIXED_VECTOR, "emb", [0, 0])
        self.model = Model()
        self.times = {}
        self.prepared = [(self.db.prepare("SELECT * FROM u WHERE n >= $1"), "u",
                          lambda p: ("cmp", "n", ">=", p)),
                         (self.db.prepare("SELECT * FROM t WHERE s = $1"), "t",
                          lambda p: ("cmp", "s", "=", p))]

    def close(self):
        self.db.close()

    def expect(self, what, call, refused):
        """Runs `call`; a model refusal must raise OSError with its words and change nothing."""
        if refused is None:
            try:
                return call()
            except OSError as e:
                raise Mismatch(f"{what}: the model accepts it, the database raised {e}")
        before = self.snapshot(self.db)
        try:
            got = call()
        except OSError as e:
            if not re.search(refused, str(e)):
                raise Mismatch(f"{what}: refused with '{e}', the model says '{refused}'")
            # Nothing changed: not a time, not an edge, not the order of a scan.
            self.compare_snapshot(before, self.snapshot(self.db), f"{what} (refused)")
            return None
        raise Mismatch(f"{what}: returned {got}, the model refuses it: {refused}")

    def direct(self, step):
        kind = step[0]
        m = self.model
        if kind == "put":
            # Spacing and member order are the caller's; the members are what count.
            self.db.put(step[1], json.dumps(step[2], indent=len(step[1]) % 3 or None))
            m.put(step[1], step[2])
        elif kind == "put_many":
            got = self.db.put_many([(s, json.dumps(d)) for s, d in step[1]])
            if got != len(step[1]):
                raise Mismatch(f"put_many returned {got} for {len(step[1])} pairs")
            for s, d in step[1]:
                m.put(s, d)
        elif kind == "remove":
            self.db.remove(step[1])
            m.remove(step[1])
        elif kind == "link":
            self.db.link(step[1], step[2], step[3])
            m.edges.append([step[1], step[2], step[3], None])
        elif kind == "link_meta":
            self.db.link_meta(step[1], step[2], step[3], json.dumps(step[4]))
            m.link_meta(*step[1:5])
        elif kind == "unlink":
            self.db.unlink(step[1], step[2], step[3])
            m.edges = [e for e in m.edges if e[:3] != list(step[1:4])]
        elif kind == "put_vector":
            if step[1] not in m.docs:
                return      # a vector without a document is no concern of this test
            if len(step[2]) != (m.dim or len(step[2])):
                self.expect(f"put_vector {step}",
                            lambda: self.db.put_vector(step[1], "emb", step[2]), VECTOR_FAULT)
                return
            self.db.put_vector(step[1], "emb", step[2])
            m.vectors[step[1]] = step[2]
            m.dim = len(step[2])
        elif kind == "link_many":
            self.db.link_many(step[1])
            m.edges += [[f, t, ty, None] for f, t, ty in step[1]]
        elif kind in ("unlink_where", "update_edge"):
            args = list(step[1:4]) + [json.dumps(a) for a in step[4:]]
            got = getattr(self.db, kind)(*args)
            want = (m.unlink_where(*step[1:]) if kind == "unlink_where"
                    else m.update_edges(*step[1:]))
            if got != want:
                raise Mismatch(f"{kind}{step[1:]} returned {got}, the model says {want}")
        elif kind == "bulk":
            self.db.begin_bulk()
            for inner in step[1]:
                self.direct(inner)
            self.db.end_bulk()
        else:
            raise ValueError(kind)

    def sql(self, st):
        if st[:2] == ("vcol", "insert"):
            st = st[:5] + (self.model.vt_vector_column(),)
        sql, params = with_params(st)
        trial = self.model.copy()
        try:
            want, refused = trial.run(st), None
        except Refused as r:
            want, refused = None, r.pattern
        got = self.expect(f"{sql} {params}", lambda: self.db.execute(sql, params), refused)
        TALLY["statements"] += 1
        if refused is None:
            if got != want:
                raise Mismatch(f"{sql}: returned {got}, the model says {want}")
            self.model = trial
            TALLY["statements that changed rows"] += bool(want)
            if st[0] == "vcol" and st[1] in ("rename", "drop"):
                TALLY["vector column renames and drops that carried vectors"] += bool(want)

    def txn(self, inner, end):
        db = self.db
        if db.execute("BEGIN") != 0:
            raise Mismatch("BEGIN returned non-zero")
        buffered = []
        for step in inner:
            if step[0] == "sql":
                sql, params = with_params(step[1])
                got = self.expect(f"{sql} {params} (inside BEGIN)",
                                  lambda: db.execute(sql, params), None)
                if got != 0:
                    raise Mismatch(f"{sql} inside BEGIN returned {got}, not 0")
                buffered.append(step[1])
                # Held back: a read inside the transaction sees the state before BEGIN
                # with the methods' writes, which apply at once.
                self.check(None, "inside BEGIN")
            elif step[0] == "now":
                # These run at once inside a transaction and leave its buffer alone.
                sql = step[1]
                self.expect(f"{sql} (inside BEGIN)", lambda: db.execute(sql), None)
            elif step[0] == "read_only":
                # A reader beside the writer sees nothing of the open transaction.
                other = DB.open_read_only(self.path)
                try:
                    self.check(other, "open_read_only inside BEGIN")
                finally:
                    other.close()
            else:
                self.direct(step)
        if end == "rollback":
            if db.execute("ROLLBACK") != 0:
                raise Mismatch("ROLLBACK returned non-zero")
            return
        trial = self.model.copy()
        total, refused = 0, None
        try:
            for st in buffered:
                total += trial.run(st)
        except Refused as r:
            refused = r.pattern
        got = self.expect("COMMIT", lambda: db.execute("COMMIT"), refused)
        if refused is None:
            if got != total:
                raise Mismatch(f"COMMIT returned {got}, the model says {total}")
            self.model = trial

    def step(self, step):
        kind = step[0]
        if kind == "sql":
            self.sql(step[1])
        elif kind == "txn":
            self.txn(step[1], step[2])
        elif kind == "index":
            _, verb, coll, spec = step
            # Indexes change no answer; the reads after them check that. CREATE of an
            # index that exists builds it again.
            if verb == "CREATE":
                sql = f"CREATE INDEX ON {coll} USING {spec}"
                self.model.decl.setdefault(coll, {})
            else:
                sql = f"DROP INDEX IF EXISTS ON {coll} USING {spec}"
            self.expect(sql, lambda: self.db.execute(sql), None)
        elif kind == "reopen":
            self.reopen(step[1])
        elif kind == "wal":
            self.expect(step[1], lambda: self.db.execute(f"SET {step[1]}"), None)
        else:
            self.direct(step)

    def reopen(self, how):
        before = self.snapshot(self.db)
        if how == "read_only":
            other = DB.open_read_only(self.path)
            try:
                self.compare_snapshot(before, self.snapshot(other), "open_read_only")
                self.check(other, "open_read_only")
            finally:
                other.close()
            return
        if how in ("compact", "paged_writer"):
            self.db.compact()       # the topology files a paged open serves
        self.db.close()
        if how == "paged":
            other = DB.open_paged(self.path)
            try:
                self.compare_snapshot(before, self.snapshot(other), "open_paged")
                self.check(other, "open_paged")
            finally:
                other.close()
        # A paged open takes the writer's lock and writes too: the steps go on through it.
        self.db = DB.open_paged(self.path) if how == "paged_writer" else DB(self.path)
        self.prepared = [(self.db.prepare(p_sql), c, f) for p_sql, c, f in
                         [("SELECT * FROM u WHERE n >= $1", "u", self.prepared[0][2]),
                          ("SELECT * FROM t WHERE s = $1", "t", self.prepared[1][2])]]
        self.compare_snapshot(before, self.snapshot(self.db), f"reopen ({how})")
        self.check(self.db, f"reopen ({how})")

    def snapshot(self, db):
        slugs = sorted(db.all_slugs())
        docs = {s: json.loads(db.get(s)) for s in slugs}
        edges = sorted(edge_rows(db, slugs), key=repr)
        return {"docs": docs, "edges": edges, "edge_count": db.edge_count(),
                "vectors": {s: db.get_vector(s, "emb") for s in slugs},
                "vec vectors": {s: db.get_vector(s, "vec") for s in slugs},
                "meta": {s: db.get_vector(s, "meta") for s in slugs},
                # A checkpoint may write a collection's members in another order: a reopen
                # compares them as sets, a refusal in their order.
                "scans": {c: [h.slug for h in db.query(f"SELECT * FROM {c}")]
                          for c in COLLS + (VIEW,)}}

    def compare_snapshot(self, before, after, label):
        if "refused" not in label:
            for snap in (before, after):
                snap["scans"] = {c: sorted(v) for c, v in snap["scans"].items()}
        if before != after:
            changed = [(c, v, after["scans"][c]) for c, v in before["scans"].items()
                       if v != after["scans"][c]]
            raise Mismatch(f"{label}: the state differs from before: "
                           f"{diff(before['docs'], after['docs'])} edges "
                           f"{before['edges'] != after['edges']} "
                           f"{before['edge_count']} -> {after['edge_count']} scans "
                           f"{changed}")

    def check_collections(self, label, db=None):
        db = db or self.db
        for coll in COLLS + (VIEW,):
            want = {s: self.model.row(s) for s in self.model.collection(coll)}
            hits = db.query(f"SELECT * FROM {coll}")
            rows = {h.slug: h.payload for h in hits}
            if sorted(h.slug for h in hits) != sorted(want):
                raise Mismatch(f"{label}: SELECT * FROM {coll} gives "
                               f"{sorted(h.slug for h in hits)}, the model {sorted(want)}")
            for slug, text in rows.items():
                doc = read_doc(text, f"{label}: SELECT * FROM {coll}")
                if strip(doc) != want[slug]:
                    raise Mismatch(f"{label}: SELECT * FROM {coll} row {slug} is {strip(doc)}, "
                                   f"the model {want[slug]}")
            count = json.loads(db.query(f"SELECT COUNT(*) AS c FROM {coll}")[0].payload)["c"]
            if count != len(want):
                raise Mismatch(f"{label}: COUNT(*) of {coll} is {count}, the model {len(want)}")

    def check(self, db, label, rng=None):
        db = db or self.db
        m = self.model
        slugs = sorted(db.all_slugs())
        if slugs != sorted(m.docs):
            raise Mismatch(f"{label}: all_slugs {slugs}, the model {sorted(m.docs)}")
        if db.node_count() != len(m.docs):
            raise Mismatch(f"{label}: node_count {db.node_count()}, the model {len(m.docs)}")
        # A document removed and written again since the last check starts new times.
        for slug in m.gone:
            self.times.pop(slug, None)
        m.gone.clear()
        for slug in slugs:
            doc = read_doc(db.get(slug), f"{label}: get {slug}")
            if strip(doc) != m.docs[slug]:
                raise Mismatch(f"{label}: get {slug} is {strip(doc)}, the model {m.docs[slug]}")
            if not slug.startswith(VIEW + "/"):
                self.check_times(slug, doc, label)
            vec = db.get_vector(slug, "emb")
            if vec != m.vectors.get(slug):
                raise Mismatch(f"{label}: the vector of {slug} is {vec}, "
                               f"the model {m.vectors.get(slug)}")
            meta = db.get_vector(slug, "meta")
            if meta != m.meta.get(slug):
                raise Mismatch(f"{label}: the meta vector of {slug} is {meta}, "
                               f"the model {m.meta.get(slug)}")
        self.check_collections(label, db)
        self.check_vector_column(label, db)
        want_edges = sorted(model_edge_rows(m), key=repr)
        got_edges = sorted(edge_rows(db, slugs), key=repr)
        if got_edges != want_edges:
            raise Mismatch(f"{label}: edges {got_edges}, the model {want_edges}")
        if db.edge_count() != len(m.edges):
            raise Mismatch(f"{label}: edge_count {db.edge_count()}, the model {len(m.edges)}")
        # The edges by the collections of their ends.
        ends = [(m.docs[f].get("_collection"), ty, m.docs[t].get("_collection"), f, t)
                for f, t, ty, _ in m.edges if f in m.docs and t in m.docs]
        want_schema = sorted({e[:3] for e in ends if e[0] and e[2]})
        if sorted(db.edge_schema()) != want_schema:
            raise Mismatch(f"{label}: edge_schema {sorted(db.edge_schema())}, "
                           f"the model {want_schema}")
        for a in COLLS + (VIEW,):
            for b in COLLS + (VIEW,):
                got = sorted((e.from_slug, e.to_slug, e.edge_type) for e in db.edges_between(a, b))
                want = sorted((f, t, ty) for fa, ty, tb, f, t in ends if (fa, tb) == (a, b))
                if got != want:
                    raise Mismatch(f"{label}: edges_between({a}, {b}) {got}, the model {want}")
        tables = {}
        for h in db.show("SHOW TABLES"):
            row = json.loads(h.payload)
            tables[row["name"]] = row["count"]
        want_tables = collections.Counter(d.get("_collection") for d in m.docs.values())
        for name, count in tables.items():
            if count != want_tables.get(name, 0):
                raise Mismatch(f"{label}: SHOW TABLES counts {count} in {name}, "
                               f"the model {want_tables.get(name, 0)}")
        for name in want_tables:
            if name is not None and name not in tables:
                raise Mismatch(f"{label}: SHOW TABLES lacks {name}")
        if rng is not None:
            # The last, a vector compared with the declared column and with members.
            for i in range(4):
                coll, cond = rng.choice(COLLS), gen_cond(rng)
                if i == 3:
                    cond = ("cmp", "emb", rng.choice(["=", "!="]), gen_vector(rng))
                got = sorted(h.slug for h in db.query(
                    f"SELECT * FROM {coll} WHERE {cond_sql(cond)}"))
                want = sorted(s for s in m.collection(coll) if holds(m.view_of(s), cond))
                if got != want:
                    raise Mismatch(f"{label}: SELECT * FROM {coll} WHERE {cond_sql(cond)} "
                                   f"gives {got}, the model {want}")
            for pq, coll, cond_of in self.prepared:
                param = rng.randint(-3, 8) if coll == "u" else rng.choice(WORDS)
                got = sorted(h.slug for h in db.query_prepared(pq, [param]))
                want = sorted(s for s, d in m.collection(coll).items()
                              if holds(d, cond_of(param)))
                if got != want:
                    raise Mismatch(f"{label}: prepared SELECT on {coll} with {param!r} "
                                   f"gives {got}, the model {want}")

    def check_vector_column(self, label, db):
        """vt's vectors under both names, and VECTOR_NEAR over vt by both."""
        m = self.model
        for slug in sorted(db.all_slugs()):
            vec = db.get_vector(slug, "vec")
            if vec != m.vec_vectors.get(slug):
                raise Mismatch(f"{label}: the vec vector of {slug} is {vec}, "
                               f"the model {m.vec_vectors.get(slug)}")
        for name in VEC_NAMES:
            held = m.field_vectors(name)
            mine = {s: v for s, v in held.items() if m.docs.get(s, {}).get("_collection") == "vt"}
            if not mine:
                dim = m.dim if name == "emb" else len(next(iter(held.values()), []))
                got = [h.slug for h in db.query(
                    f"SELECT * FROM vt WHERE VECTOR_NEAR({name}, $1, 3)", [[1] * dim])] \
                    if dim else []
                if got:
                    raise Mismatch(f"{label}: VECTOR_NEAR({name}) over vt gives {got}, "
                                   f"the model none")
                continue
            q = next(iter(mine.values()))
            got = sorted(h.slug for h in db.query(
                f"SELECT * FROM vt WHERE VECTOR_NEAR({name}, $1, $2)", [q, len(mine)]))
            if got != sorted(mine):
                raise Mismatch(f"{label}: VECTOR_NEAR({name}) over vt gives {got}, "
                               f"the model {sorted(mine)}")

    def check_times(self, slug, doc, label):
        created, updated = doc["_created_unix"], doc["_updated_unix"]
        if created > updated:
            raise Mismatch(f"{label}: {slug} created {created} after its update {updated}")
        seen = self.times.get(slug)
        if seen and (created != seen[0] or updated < seen[1]):
            raise Mismatch(f"{label}: {slug} times went from {seen} to {(created, updated)}")
        self.times[slug] = (created, updated)


def strip(doc):
    return {k: v for k, v in doc.items() if k not in TIME_KEYS}


def diff(a, b):
    keys = sorted(set(a) | set(b))
    return [(k, a.get(k), b.get(k)) for k in keys if a.get(k) != b.get(k)][:3]


def edge_rows(db, slugs):
    rows = []
    for s in slugs:
        for e in db.edges_from(s):
            meta = json.loads(e.meta_json) if e.meta_json is not None else None
            rows.append((e.from_slug, e.to_slug, e.edge_type, json.dumps(meta, sort_keys=True)))
        for e in db.edges_to(s):
            if e.from_slug is None:     # its source holds no document: not listed above
                rows.append((None, e.to_slug, e.edge_type, "in"))
    return rows


def model_edge_rows(m):
    rows = []
    for f, t, ty, meta in m.edges:
        if f in m.docs:
            rows.append((f, t if t in m.docs else None, ty, json.dumps(meta, sort_keys=True)))
        elif t in m.docs:
            rows.append((None, t, ty, "in"))
    return rows


# ---- running ----

def run_steps(steps, check_every=3, rng_seed=0):
    """None when the steps agree with the model, else the first disagreement's text."""
    path = tempfile.mkdtemp(prefix="qv_writeref_")
    runner = None
    rng = random.Random(rng_seed)
    try:
        runner = Runner(os.path.join(path, "db"))
        for i, step in enumerate(steps):
            runner.step(step)
            if i % check_every == check_every - 1:
                runner.check(None, f"after step {i + 1}", rng)
        runner.check(None, "at the end", rng)
        runner.reopen("compact")
        runner.reopen("paged")
        runner.reopen("read_only")
        return None
    except Exception as e:  # noqa: BLE001 - any failure is shrunk and shown
        return f"{type(e).__name__}: {e}"
    finally:
        if runner is not None:
            try:
                runner.close()
            except OSError:
                pass
        shutil.rmtree(path, ignore_errors=True)


def generate(seed, length):
    """A sequence of steps made against a model that follows them, so keys and edges name
    documents that exist more often than not."""
    rng = random.Random(seed)
    model, steps = Model(), []
    if rng.random() < 0.5:
        steps.append(("sql", ("declare_g",)))
        model.run(steps[0][1])
    for _ in range(length):
        step = gen_step(rng, model)
        steps.append(step)
        shadow_apply(model, step)
    return steps


def shadow_apply(model, step):
    kind = step[0]
    try:
        if kind == "sql":
            model.run(step[1])
        elif kind == "txn":
            for inner in step[1]:
                shadow_apply(model, inner)
        elif kind in ("put",):
            model.put(step[1], step[2])
        elif kind == "put_many":
            for s, d in step[1]:
                model.put(s, d)
        elif kind == "remove":
            model.remove(step[1])
        elif kind == "link":
            model.edges.append([step[1], step[2], step[3], None])
        elif kind == "link_meta":
            model.link_meta(*step[1:5])
        elif kind == "unlink":
            model.edges = [e for e in model.edges if e[:3] != list(step[1:4])]
        elif kind == "link_many":
            model.edges += [[f, t, ty, None] for f, t, ty in step[1]]
        elif kind == "bulk":
            for inner in step[1]:
                shadow_apply(model, inner)
    except Refused:
        pass


def reproduction(steps):
    lines = ["db = DB(path)", f"db.execute({T_DDL!r})", f"db.execute({VT_DDL!r})",
             f"db.put_vector({FIXED_VECTOR!r}, 'emb', [0, 0])"]
    for step in steps:
        if step[0] == "sql":
            lines.append("db.execute(%r, %r)" % with_params(step[1]))
        elif step[0] == "txn":
            lines.append('db.execute("BEGIN")')
            for inner in step[1]:
                lines.append("    " + ("db.execute(%r, %r)" % with_params(inner[1])
                                       if inner[0] == "sql" else
                                       f"db.execute({inner[1]!r})" if inner[0] == "now"
                                       else repr(inner)))
            lines.append(f'db.execute("{step[2].upper()}")')
        else:
            lines.append(repr(step))
    return "\n".join(lines)


# About 30 seconds on an 8-core machine under a load of 22.
CASES = 60


def test_write_roads_agree_with_the_model():
    seed = int(os.environ.get("QV_WRITEREF_SEED", "20261216"))
    soak = os.environ.get("QV_WRITEREF_SECONDS")
    deadline = time.monotonic() + float(soak) if soak else None
    rounds = 0
    TALLY.clear()
    while True:
        case_seed = seed + rounds
        steps = generate(case_seed, 40)
        failure = run_steps(steps, rng_seed=case_seed)
        if failure is not None:
            shrink_until = time.monotonic() + 120
            # Fewer steps failing the same way: an error of another kind is another fault.
            kind = failure.split(":")[0]

            def same_failure(s):
                again = run_steps(s, rng_seed=case_seed)
                return again is not None and again.split(":")[0] == kind
            small = drop_while_failing(
                steps, lambda s: time.monotonic() < shrink_until and same_failure(s))
            raise AssertionError(
                f"QV_WRITEREF_SEED={seed} case {case_seed}: {run_steps(small, rng_seed=case_seed)}"
                f"\nafter {len(small)} steps (from {len(steps)}):\n{reproduction(small)}")
        rounds += 1
        if (time.monotonic() > deadline) if deadline is not None else rounds >= CASES:
            break
    # A floor, well below the default run's share (more than half the statements change rows).
    assert TALLY["statements that changed rows"] >= TALLY["statements"] // 10, dict(TALLY)
    if TALLY["statements"] >= 500:
        assert TALLY["vector column renames and drops that carried vectors"] > 0, dict(TALLY)


def test_failed_commit_keeps_the_paged_edges_an_edge_update_touched(tmp_path):
    """An edge UPDATE on a paged open brings the edges it looks at out of the topology files;
    a COMMIT that then fails must show them again, with their metadata as it was."""
    path = str(tmp_path / "db")
    db = DB(path)
    for key in ("a", "b", "c"):
        db.put(f"g/{key}", json.dumps({"_collection": "g"}))
    db.link("g/a", "g/b", "p")
    db.link_meta("g/a", "g/c", "p", '{"w": 1}')
    db.compact()
    db.close()

    def edges(d):
        return (d.edge_count(),
                sorted((e.from_slug, e.to_slug, e.edge_type, e.meta_json)
                       for s in ("g/a", "g/b", "g/c") for e in d.edges_from(s)),
                sorted((e.from_slug, e.to_slug) for s in ("g/b", "g/c") for e in d.edges_to(s)))

    db = DB.open_paged(path)
    before = edges(db)
    assert before[0] == 2
    db.execute("BEGIN")
    db.execute("UPDATE ('g/a')-[:p]->('g/b') SET z = 5")
    db.execute("UPDATE ('g/a')-[:p]->('g/c') SET w = 2")
    db.execute("DROP TABLE nope")
    with pytest.raises(OSError, match="table 'nope' does not exist"):
        db.execute("COMMIT")
    assert edges(db) == before
    db.close()
    db = DB(path)
    assert edges(db) == before
    db.close()
