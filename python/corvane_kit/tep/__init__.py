"""The Tennessee Eastman process as a second plant: simulated records, shipped records, soft sensors.

simulate(hours, disturbances=[("idv_13", 30)], seed=0)   # PlantData, cached by every input
shipped_record("kinetics_drift")                         # no simulation needed
soft_sensors()                                           # the shipped Keras 2 sensors
"""

from corvane_kit.tep.generator import PlantShutdown, default_cache_dir, parse_disturbance, simulate
from corvane_kit.tep.records import SETTLING_HOURS, SHIPPED_RECORDS, ShippedRecord, shipped_record
from corvane_kit.tep.sensors import SoftSensor, soft_sensor, soft_sensors
from corvane_kit.tep.tags import TAG_LIST, TAGS, TagInfo, tag_info, tags_of

__all__ = [
    "SETTLING_HOURS",
    "SHIPPED_RECORDS",
    "TAGS",
    "TAG_LIST",
    "PlantShutdown",
    "ShippedRecord",
    "SoftSensor",
    "TagInfo",
    "default_cache_dir",
    "parse_disturbance",
    "shipped_record",
    "simulate",
    "soft_sensor",
    "soft_sensors",
    "tag_info",
    "tags_of",
]
