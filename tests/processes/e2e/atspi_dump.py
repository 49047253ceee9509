# SPDX-License-Identifier: GPL-3.0-or-later
"""Prints, as JSON, the accessibility tree of the application with the given process id, the
way a screen reader sees it: role, name, description, states and, where it has one, the text."""

import json
import sys

import pyatspi

MAX_NODES = 2000


def states_of(node):
    names = []
    for state in node.getState().getStates():
        names.append(pyatspi.stateToString(state))
    return names


def dump(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    nodes = []
    for app in desktop:
        if app is None:
            continue
        try:
            if app.get_process_id() != pid:
                continue
        except Exception:
            continue
        stack = [(app, 0)]
        while stack and len(nodes) < MAX_NODES:
            node, depth = stack.pop()
            entry = {"role": node.getRoleName(), "name": node.name or "", "depth": depth,
                     "description": node.description or ""}
            try:
                entry["states"] = states_of(node)
            except Exception:
                entry["states"] = []
            try:
                text = node.queryText()
                entry["text"] = text.getText(0, -1)
            except NotImplementedError:
                pass
            except Exception:
                pass
            nodes.append(entry)
            try:
                children = [node.getChildAtIndex(i) for i in range(node.childCount)]
            except Exception:
                children = []
            for child in reversed(children):
                if child is not None:
                    stack.append((child, depth + 1))
    return nodes


if __name__ == "__main__":
    json.dump(dump(int(sys.argv[1])), sys.stdout)
