"""Tokenizer, recursive-descent parser and vectorised evaluator for cleaning constraints.

Grammar (lowest precedence first; keywords are case-insensitive)::

    expr       := or_expr END
    or_expr    := and_expr ("or" and_expr)*
    and_expr   := not_expr ("and" not_expr)*
    not_expr   := "not" not_expr | comparison
    comparison := additive [("=="|"!="|">="|"<="|">"|"<") additive]   # no chaining
    additive   := term (("+"|"-") term)*
    term       := unary (("*"|"/") unary)*
    unary      := ("+"|"-") unary | primary
    primary    := NUMBER | "[" name "]" | IDENT | "true" | "false"
                | "(" ")"                  # empty condition: true
                | "(" or_expr ")"

`[name]` takes every character up to the next "]"; a bare identifier (letters, digits, "_",
"." not starting with a digit) is also a point reference. Comparisons give 1/0; in a truth
context a value is true when it is non-zero and not NaN. Nothing here uses eval/compile.
"""

from __future__ import annotations

import re
from collections.abc import Mapping
from dataclasses import dataclass

import numpy as np

_NUMBER_RE = re.compile(r"(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?")
_IDENT_RE = re.compile(r"[A-Za-z_][A-Za-z0-9_.]*")
_OPERATORS = ("==", "!=", ">=", "<=", ">", "<", "+", "-", "*", "/", "(", ")")
_KEYWORDS = {"and", "or", "not", "true", "false"}
_COMPARISONS = {"==", "!=", ">=", "<=", ">", "<"}
# Keeps a hostile constraint from exhausting the interpreter stack.
MAX_DEPTH = 60


class ConstraintError(ValueError):
    """A constraint text is malformed; `position` is the 0-based character offset."""

    def __init__(self, message: str, position: int):
        super().__init__(f"{message} at position {position}")
        self.position = position


@dataclass(frozen=True)
class Token:
    kind: str  # "num", "ref", "kw", "op", "end"
    text: str
    pos: int
    value: object = None


def tokenize(text: str) -> list[Token]:
    tokens: list[Token] = []
    i, n = 0, len(text)
    while i < n:
        ch = text[i]
        if ch in " \t\r\n":
            i += 1
            continue
        if ch == "[":
            close = text.find("]", i + 1)
            if close < 0:
                raise ConstraintError("unclosed '[' in point reference", i)
            name = text[i + 1 : close]
            if not name:
                raise ConstraintError("empty point reference '[]'", i)
            tokens.append(Token("ref", text[i : close + 1], i, name))
            i = close + 1
            continue
        m = _NUMBER_RE.match(text, i)
        if m:
            end = m.end()
            if end < n and (text[end].isalpha() or text[end] == "_"):
                raise ConstraintError(f"malformed number {text[i : end + 1]!r}", i)
            tokens.append(Token("num", m.group(), i, float(m.group())))
            i = end
            continue
        m = _IDENT_RE.match(text, i)
        if m:
            word = m.group()
            if word.lower() in _KEYWORDS:
                tokens.append(Token("kw", word.lower(), i))
            else:
                tokens.append(Token("ref", word, i, word))
            i = m.end()
            continue
        op = next((o for o in _OPERATORS if text.startswith(o, i)), None)
        if op is None:
            raise ConstraintError(f"unexpected character {ch!r}", i)
        tokens.append(Token("op", op, i))
        i += len(op)
    tokens.append(Token("end", "", n))
    return tokens


# AST nodes are tuples: ("num", v) ("ref", name) ("not", x) ("neg", x) ("cmp", op, a, b)
# ("and"|"or", [operands]) ("arith", first, [(op, operand), ...]); operator runs are kept
# flat so a long "a and b and ..." does not become a deep tree.


class _Parser:
    def __init__(self, text: str):
        self.tokens = tokenize(text)
        self.i = 0
        self.depth = 0

    @property
    def tok(self) -> Token:
        return self.tokens[self.i]

    def take(self) -> Token:
        tok = self.tokens[self.i]
        self.i += 1
        return tok

    def accept(self, kind: str, text: str) -> bool:
        if self.tok.kind == kind and self.tok.text == text:
            self.i += 1
            return True
        return False

    def fail(self, expected: str) -> ConstraintError:
        tok = self.tok
        found = "end of constraint" if tok.kind == "end" else repr(tok.text)
        return ConstraintError(f"expected {expected}, found {found}", tok.pos)

    def parse(self):
        node = self.or_expr()
        if self.tok.kind != "end":
            raise self.fail("an operator or end of constraint")
        return node

    def or_expr(self):
        items = [self.and_expr()]
        while self.accept("kw", "or"):
            items.append(self.and_expr())
        return items[0] if len(items) == 1 else ("or", items)

    def and_expr(self):
        items = [self.not_expr()]
        while self.accept("kw", "and"):
            items.append(self.not_expr())
        return items[0] if len(items) == 1 else ("and", items)

    def not_expr(self):
        if self.accept("kw", "not"):
            self._enter()
            node = ("not", self.not_expr())
            self.depth -= 1
            return node
        return self.comparison()

    def comparison(self):
        left = self.additive()
        if self.tok.kind == "op" and self.tok.text in _COMPARISONS:
            op = self.take().text
            node = ("cmp", op, left, self.additive())
            if self.tok.kind == "op" and self.tok.text in _COMPARISONS:
                raise ConstraintError("chained comparison is not allowed; use 'and'", self.tok.pos)
            return node
        return left

    def additive(self):
        first, rest = self.term(), []
        while self.tok.kind == "op" and self.tok.text in ("+", "-"):
            rest.append((self.take().text, self.term()))
        return ("arith", first, rest) if rest else first

    def term(self):
        first, rest = self.unary(), []
        while self.tok.kind == "op" and self.tok.text in ("*", "/"):
            rest.append((self.take().text, self.unary()))
        return ("arith", first, rest) if rest else first

    def unary(self):
        if self.tok.kind == "op" and self.tok.text in ("+", "-"):
            op = self.take().text
            self._enter()
            operand = self.unary()
            self.depth -= 1
            return ("neg", operand) if op == "-" else operand
        return self.primary()

    def primary(self):
        tok = self.tok
        if tok.kind == "num":
            self.i += 1
            return ("num", tok.value)
        if tok.kind == "ref":
            self.i += 1
            return ("ref", tok.value)
        if tok.kind == "kw" and tok.text in ("true", "false"):
            self.i += 1
            return ("num", 1.0 if tok.text == "true" else 0.0)
        if self.accept("op", "("):
            if self.accept("op", ")"):
                return ("num", 1.0)
            self._enter()
            node = self.or_expr()
            self.depth -= 1
            if not self.accept("op", ")"):
                raise self.fail("')'")
            return node
        raise self.fail("a number, point reference or '('")

    def _enter(self) -> None:
        self.depth += 1
        if self.depth > MAX_DEPTH:
            raise ConstraintError("constraint nested too deeply", self.tok.pos)


class Constraint:
    """A parsed constraint; `references` lists the point names it reads, in first-use order."""

    def __init__(self, text: str):
        self.text = text
        self.tree = _Parser(text).parse() if text.strip() else ("num", 1.0)
        refs: list[str] = []
        _collect(self.tree, refs)
        self.references = list(dict.fromkeys(refs))

    def evaluate(self, env: Mapping[str, np.ndarray], size: int) -> np.ndarray:
        """Boolean mask of length `size`: where the constraint holds for the sampled values."""
        with np.errstate(all="ignore"):
            result = _truth(_eval(self.tree, env))
        return np.broadcast_to(result, (size,)).copy()


def _collect(node, refs: list[str]) -> None:
    if node[0] == "ref":
        refs.append(node[1])
    for child in node[1:]:
        if isinstance(child, tuple):
            _collect(child, refs)
        elif isinstance(child, list):
            for item in child:
                _collect(item[1] if node[0] == "arith" else item, refs)


def _truth(x):
    x = np.asarray(x)
    if x.dtype == bool:
        return x
    return (x != 0) & ~np.isnan(x)


_ARITH = {"+": np.add, "-": np.subtract, "*": np.multiply, "/": np.true_divide}
_CMP = {
    "==": np.equal,
    "!=": np.not_equal,
    ">=": np.greater_equal,
    "<=": np.less_equal,
    ">": np.greater,
    "<": np.less,
}


def _num(x):
    x = np.asarray(x)
    return x.astype(np.float64) if x.dtype == bool else x


def _eval(node, env):
    kind = node[0]
    if kind == "num":
        return np.float64(node[1])
    if kind == "ref":
        return env[node[1]]
    if kind == "neg":
        return -_num(_eval(node[1], env))
    if kind == "not":
        return ~_truth(_eval(node[1], env))
    if kind in ("and", "or"):
        combine = np.logical_and if kind == "and" else np.logical_or
        acc = _truth(_eval(node[1][0], env))
        for item in node[1][1:]:
            acc = combine(acc, _truth(_eval(item, env)))
        return acc
    if kind == "cmp":
        return _CMP[node[1]](_num(_eval(node[2], env)), _num(_eval(node[3], env)))
    if kind == "arith":
        acc = _num(_eval(node[1], env))
        for op, item in node[2]:
            acc = _ARITH[op](acc, _num(_eval(item, env)))
        return acc
    raise AssertionError(kind)
