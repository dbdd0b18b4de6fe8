"""The native text handling agrees with the host's own tools on generated inputs: the literal
parser with ast.literal_eval (CR LF and quoted-flag answers included) and float(), the
percent-encoding with urllib.parse.quote, the limit check, the text splitting and the constraint
with plain Python readings of their rules."""

import pytest
from hypothesis import given, settings

import fuzz_properties as fp

FUZZ = settings.get_profile("reliability")


@FUZZ
@given(body=fp.literal_bodies())
def test_literal_parser_reads_like_literal_eval(corvane, body):
    fp.check_literal(corvane, body)


@FUZZ
@given(token=fp.float_tokens())
def test_float_tokens_convert_like_float(corvane, token):
    fp.check_float_token(corvane, token)


# Generated flags hold backslashes; the host's reading warns about them, as it should.
@pytest.mark.filterwarnings("ignore:invalid escape sequence:DeprecationWarning")
@FUZZ
@given(body=fp.realistic_bodies())
def test_crlf_and_flag_answers_read_like_literal_eval(corvane, body):
    fp.check_literal(corvane, body)


@FUZZ
@given(limits=fp.limit_inputs)
def test_limit_check_agrees_with_the_rule(corvane, limits):
    fp.check_isnumber(corvane, limits)


@FUZZ
@given(points=fp.split_texts, time1=fp.split_texts, typedata=fp.split_texts)
def test_history_texts_split_like_str_split(corvane, points, time1, typedata):
    fp.check_history_split(corvane, points, time1, typedata)


@FUZZ
@given(info=fp.encoding_requests())
def test_cleaning_address_is_percent_encoded_like_quote(corvane, info):
    fp.check_cleaning_url(corvane, info)


@FUZZ
@given(info=fp.constraint_requests())
def test_constraint_follows_the_limit_rule(corvane, info):
    fp.check_cleaning_url(corvane, info)
