"""`ivx doctor`: placeholder until it lands."""


def add_parser(commands, common) -> None:
    pass
