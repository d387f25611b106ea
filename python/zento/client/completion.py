"""`zento completion bash|zsh`: a shell completion script for the zento command, made from its own
argument parser, so it always offers the subcommands and options the command has:

    source <(zento completion bash)                      # in ~/.bashrc
    zento completion zsh > "${fpath[1]}/_zento"          # then start a new zsh"""
import argparse

SHELLS = ("bash", "zsh")


def add_to(subparsers):
    parser = subparsers.add_parser("completion", help="print a shell completion script (bash or zsh)",
                                   description=__doc__.split("\n\n")[0],
                                   formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("shell", choices=SHELLS)
    parser.set_defaults(run=run)


def run(args):
    print(script(args.shell, args.parser), end="")
    return 0


def script(shell, parser):
    commands = subcommands(parser)
    return bash(parser, commands) if shell == "bash" else zsh(parser, commands)


def subcommands(parser):
    """name -> (summary, its parser)."""
    action = next(action for action in parser._actions if isinstance(action, argparse._SubParsersAction))
    summaries = {choice.dest: choice.help or "" for choice in action._choices_actions}
    return {name: (summaries.get(name, ""), sub) for name, sub in action.choices.items()}


def options(parser):
    """The parser's options and positional choices: (flags, help, takes a value, the words it
    takes; none for a range of numbers)."""
    for action in parser._actions:
        words = [choice for choice in action.choices or [] if isinstance(choice, str)]
        yield action.option_strings, action.help or "", action.nargs != 0, words


def bash(parser, commands):
    top = [flag for flags, *_ in options(parser) for flag in flags] + list(commands)
    cases = []
    for name, (_, sub) in commands.items():
        words = [flag for flags, *_ in options(sub) for flag in flags]
        words += [choice for flags, _, _, choices in options(sub) if not flags for choice in choices]
        cases.append(f"        {name}) words={quote(' '.join(words))} ;;")
    return "\n".join([
        "# bash completion of the zento command: source <(zento completion bash)",
        "_zento() {",
        '    local cur="${COMP_WORDS[COMP_CWORD]}" words',
        '    if [ "$COMP_CWORD" -eq 1 ]; then',
        f"        words={quote(' '.join(top))}",
        "    else",
        '        case "${COMP_WORDS[1]}" in',
        *cases,
        "        *) words='' ;;",
        "        esac",
        "    fi",
        '    COMPREPLY=($(compgen -W "$words" -- "$cur"))',
        "}",
        "complete -o default -F _zento zento",  # file names where no word fits (-o FILE)
        ""])


def zsh(parser, commands):
    described = [quote(f"{escape(name, ':')}:{summary}") for name, (summary, _) in commands.items()]
    cases = []
    for name, (_, sub) in commands.items():
        specs = []
        for flags, help_, takes, choices in options(sub):
            values = f":value:({' '.join(choices)})" if choices else (":value:_files" if takes else "")
            if flags:
                specs += [quote(f"{flag}[{escape(help_, '[]')}]{values}") for flag in flags]
            elif choices:
                specs.append(quote(f"*{values}"))
        cases.append(f"        {name}) _arguments {' '.join(specs)} ;;")
    return "\n".join([
        "#compdef zento",
        "# zsh completion of the zento command: zento completion zsh > \"${fpath[1]}/_zento\"",
        "_zento() {",
        "    local -a subcommands",
        f"    subcommands=({' '.join(described)})",
        "    if (( CURRENT == 2 )); then",
        "        _describe 'subcommand' subcommands",
        "        return",
        "    fi",
        "    words=(${words[2,-1]}); (( CURRENT -= 1 ))",  # the subcommand's arguments as if alone
        "    case $words[1] in",
        *cases,
        "    esac",
        "}",
        '_zento "$@"',
        ""])


def quote(text):
    """The text in single quotes for either shell."""
    return "'" + text.replace("'", "'\\''") + "'"


def escape(text, characters):
    for character in characters:
        text = text.replace(character, "\\" + character)
    return text
