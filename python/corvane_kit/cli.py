"""Command line of the companion tools."""
import argparse
import sys


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="corvane-kit", description=__doc__)
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("demo", help="import Corvane and evaluate one RMSE figure")
    args = parser.parse_args(argv)
    if args.command == "demo":
        from corvane_kit import demo

        return demo.run()
    return 2


if __name__ == "__main__":
    sys.exit(main())
