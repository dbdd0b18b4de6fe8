"""Fleet texts for the monitor tests: a valid debutanizer fleet that a test can bend one key at a time."""
from corvane_kit.demo import TAGS

TAG_LIST = list(TAGS.values())


def sensor_block(name="c4", **overrides) -> str:
    """One [[sensor]] table; an override of None leaves the key out."""
    keys = {
        "name": f'"{name}"', "model": '"package:debutanizer_model.json"',
        "points": "[" + ", ".join(f'"{t}"' for t in TAG_LIST) + "]",
        "types": "[0, 0, 0, 0, 0, 0, 0, 1]",
        "dead": "[1, 0, 0, 0, 0, 0, 0, 0]", "limit": "[1, 0, 0, 0, 0, 0, 0, 1]",
        "uplow": '["0,1", "", "", "", "", "", "", "0,1"]',
    }
    keys.update(overrides)
    return "[[sensor]]\n" + "".join(f"{k} = {v}\n" for k, v in keys.items() if v is not None)


def fleet_text(*sensors, platform='plant = "debutanizer"', defaults=None) -> str:
    defaults = defaults if defaults is not None else (
        'window = "4h"\nstep = "4h"\nbaseline = ["2026-01-05 04:00:00", "2026-01-06 04:00:00"]\n'
        f'interval = 300000\ncondition = "[{TAGS["u3"]}]>=0.05"\n')
    return (f"[platform]\n{platform}\n\n[defaults]\n{defaults}\n"
            + "\n".join(sensors or (sensor_block(),)))
