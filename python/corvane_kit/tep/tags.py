"""The points of a TEP record: readable tags, units and descriptions, in the simulator's own order
(its 41 measurements, then its 12 manipulated variables), and the trailing means a TEP plant
serves beside them."""

from __future__ import annotations

from dataclasses import dataclass

#: Every tag starts with this, so TEP points never collide with another plant's.
PREFIX = "TEP."

# Copied from tep-studio's measurement and manipulated-variable lists (name, unit, description) so a
# shipped record can be read without the simulator installed; a test compares them with the library.
_SIMULATOR_LIST = (
    ("feed_A_flow", "kscmh", "Feed flow component A (stream 1)", "continuous"),
    ("feed_D_flow", "kg/h", "Feed flow component D (stream 2)", "continuous"),
    ("feed_E_flow", "kg/h", "Feed flow component E (stream 3)", "continuous"),
    ("feed_AC_flow", "kscmh", "Feed flow components A and C (stream 4)", "continuous"),
    ("recycle_flow", "kscmh", "Recycle flow to reactor from separator (stream 8)", "continuous"),
    ("reactor_feed_flow", "kscmh", "Reactor feed (stream 6)", "continuous"),
    ("reactor_pressure", "kPa gauge", "Reactor pressure", "continuous"),
    ("reactor_level", "%", "Reactor level", "continuous"),
    ("reactor_temperature", "degC", "Reactor temperature", "continuous"),
    ("purge_flow", "kscmh", "Purge flow (stream 9)", "continuous"),
    ("separator_temperature", "degC", "Separator temperature", "continuous"),
    ("separator_level", "%", "Separator level", "continuous"),
    ("separator_pressure", "kPa gauge", "Separator pressure", "continuous"),
    ("separator_underflow", "m3/h", "Separator underflow liquid phase", "continuous"),
    ("stripper_level", "%", "Stripper level", "continuous"),
    ("stripper_pressure", "kPa gauge", "Stripper pressure", "continuous"),
    ("stripper_underflow", "m3/h", "Stripper underflow (stream 11)", "continuous"),
    ("stripper_temperature", "degC", "Stripper temperature", "continuous"),
    ("stripper_steam_flow", "kg/h", "Stripper steam flow", "continuous"),
    ("compressor_work", "kW", "Compressor work", "continuous"),
    (
        "reactor_cooling_water_outlet_temperature_meas",
        "degC",
        "Reactor cooling water outlet temperature",
        "continuous",
    ),
    (
        "condenser_cooling_water_outlet_temperature",
        "degC",
        "Condenser cooling water outlet temperature",
        "continuous",
    ),
    ("reactor_feed_A_concentration", "mol %", "Concentration of A in reactor feed (stream 6)", "analyzer"),
    ("reactor_feed_B_concentration", "mol %", "Concentration of B in reactor feed (stream 6)", "analyzer"),
    ("reactor_feed_C_concentration", "mol %", "Concentration of C in reactor feed (stream 6)", "analyzer"),
    ("reactor_feed_D_concentration", "mol %", "Concentration of D in reactor feed (stream 6)", "analyzer"),
    ("reactor_feed_E_concentration", "mol %", "Concentration of E in reactor feed (stream 6)", "analyzer"),
    ("reactor_feed_F_concentration", "mol %", "Concentration of F in reactor feed (stream 6)", "analyzer"),
    ("purge_A_concentration", "mol %", "Concentration of A in purge (stream 9)", "analyzer"),
    ("purge_B_concentration", "mol %", "Concentration of B in purge (stream 9)", "analyzer"),
    ("purge_C_concentration", "mol %", "Concentration of C in purge (stream 9)", "analyzer"),
    ("purge_D_concentration", "mol %", "Concentration of D in purge (stream 9)", "analyzer"),
    ("purge_E_concentration", "mol %", "Concentration of E in purge (stream 9)", "analyzer"),
    ("purge_F_concentration", "mol %", "Concentration of F in purge (stream 9)", "analyzer"),
    ("purge_G_concentration", "mol %", "Concentration of G in purge (stream 9)", "analyzer"),
    ("purge_H_concentration", "mol %", "Concentration of H in purge (stream 9)", "analyzer"),
    (
        "stripper_underflow_D_concentration",
        "mol %",
        "Concentration of D in stripper underflow (stream 11)",
        "analyzer",
    ),
    (
        "stripper_underflow_E_concentration",
        "mol %",
        "Concentration of E in stripper underflow (stream 11)",
        "analyzer",
    ),
    (
        "stripper_underflow_F_concentration",
        "mol %",
        "Concentration of F in stripper underflow (stream 11)",
        "analyzer",
    ),
    (
        "stripper_underflow_G_concentration",
        "mol %",
        "Concentration of G in stripper underflow (stream 11)",
        "analyzer",
    ),
    (
        "stripper_underflow_H_concentration",
        "mol %",
        "Concentration of H in stripper underflow (stream 11)",
        "analyzer",
    ),
    ("d_feed_valve", "%", "Valve position feed component D (stream 2)", "manipulated"),
    ("e_feed_valve", "%", "Valve position feed component E (stream 3)", "manipulated"),
    ("a_feed_valve", "%", "Valve position feed component A (stream 1)", "manipulated"),
    ("ac_feed_valve", "%", "Valve position feed components A and C (stream 4)", "manipulated"),
    ("compressor_recycle_valve", "%", "Valve position compressor recycle", "manipulated"),
    ("purge_valve", "%", "Valve position purge (stream 9)", "manipulated"),
    ("separator_underflow_valve", "%", "Valve position underflow separator (stream 10)", "manipulated"),
    ("stripper_underflow_valve", "%", "Valve position underflow stripper (stream 11)", "manipulated"),
    ("stripper_steam_valve", "%", "Valve position stripper steam", "manipulated"),
    ("reactor_cooling_water_valve", "%", "Valve position cooling water outlet of reactor", "manipulated"),
    ("separator_cooling_water_valve", "%", "Valve position cooling water outlet of separator", "manipulated"),
    ("reactor_agitator_speed", "%", "Rotation of agitator of reactor", "manipulated"),
)

# Hours between analyses: the reactor feed and purge analyzers report every 0.1 h, the product
# analyzer every 0.25 h; between reports the simulator holds the last analysis.
_ANALYSIS_PERIOD_H = {"reactor_feed": 0.1, "purge": 0.1, "stripper_underflow": 0.25}


@dataclass(frozen=True)
class TagInfo:
    tag: str  # the point name on the platform, e.g. TEP.REACTOR_PRESSURE
    source: str  # the simulator's own variable name
    unit: str
    description: str
    kind: str  # "continuous", "analyzer", "manipulated" or "mean"
    analysis_period_h: float | None = None  # analyzers only


def _tag(source: str) -> str:
    # One simulator name carries a "_meas" suffix the others lack; the tag reads better without it.
    return PREFIX + source.upper().removesuffix("_MEAS")


def _analysis_period(source: str, kind: str) -> float | None:
    if kind != "analyzer":
        return None
    return next(h for stream, h in _ANALYSIS_PERIOD_H.items() if source.startswith(stream + "_"))


TAG_LIST: tuple[TagInfo, ...] = tuple(
    TagInfo(_tag(source), source, unit, description, kind, _analysis_period(source, kind))
    for source, unit, description, kind in _SIMULATOR_LIST
)

#: Tags in record order.
TAGS: tuple[str, ...] = tuple(info.tag for info in TAG_LIST)
MEASUREMENTS = 41  # how many of TAG_LIST come from the simulator's measurement vector
BY_TAG = {info.tag: info for info in TAG_LIST}


#: Trailing means: every fast point (continuous measurement, manipulated variable) has a point of
#: its mean over the MEAN_HOURS up to and including each sample (over fewer at the start of the
#: data). A composition that follows the plant's slow wander (purge B builds up over hours) can be
#: inferred from where the plant has been, which the present samples alone do not show.
MEAN_HOURS = 6


def mean_tag(tag: str) -> str:
    """The point of `tag`'s trailing mean, e.g. TEP.PURGE_FLOW_MEAN_6H."""
    return f"{tag}_MEAN_{MEAN_HOURS}H"


#: The tags that get a trailing mean, and the mean points, in the same order.
MEAN_SOURCES: tuple[str, ...] = tuple(info.tag for info in TAG_LIST if info.kind != "analyzer")
MEAN_LIST: tuple[TagInfo, ...] = tuple(
    TagInfo(
        mean_tag(info.tag),
        info.source,
        info.unit,
        f"{info.description}, mean over the past {MEAN_HOURS} h",
        "mean",
    )
    for info in (BY_TAG[tag] for tag in MEAN_SOURCES)
)
MEAN_TAGS: tuple[str, ...] = tuple(info.tag for info in MEAN_LIST)
#: Every point a TEP plant serves: the record's tags, then the trailing means.
POINTS: tuple[str, ...] = TAGS + MEAN_TAGS
BY_TAG.update({info.tag: info for info in MEAN_LIST})


def tags_of(kind: str) -> list[str]:
    """The tags of one kind ("continuous", "analyzer", "manipulated" or "mean"), in point order."""
    return [info.tag for info in (*TAG_LIST, *MEAN_LIST) if info.kind == kind]


def tag_info(tag: str) -> TagInfo:
    try:
        return BY_TAG[tag]
    except KeyError:
        raise KeyError(f"no TEP point {tag!r}") from None
