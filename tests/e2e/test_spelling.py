"""velmora end to end: text fields check spelling as a browser's do, in the languages of
the learner's locale for which a dictionary is installed (the set-up installs American
English), and underline misspelt words in red."""

from __future__ import annotations

import pytest

from harness import Velmora, XWindow, settle, wait_until

FIELD = """
    const field = document.createElement('textarea');
    field.id = 'essay';
    field.spellcheck = true;
    field.style.cssText = 'position: fixed; left: 40px; top: 80px; width: 600px; height: 120px;'
        + ' font: 28px sans-serif; color: black; background: white; z-index: 10000; border: 0;';
    document.body.append(field);
    field.focus();
    return true;
"""


def is_red(r: int, g: int, b: int) -> bool:
    return r > 170 and g < 90 and b < 90


def red_pixels_in_field(app: Velmora, window: XWindow) -> int:
    """Red pixels inside the text field, which draws black text on white and nothing red
    but WebKit's underline of a misspelt word."""
    width, _, raw = app.window_pixels(window)
    count = 0
    for y in range(80, 200):
        for x in range(40, 640):
            i = (y * width + x) * 3
            if is_red(raw[i], raw[i + 1], raw[i + 2]):
                count += 1
    return count


def type_into_field(app: Velmora, window: XWindow, page, text: str) -> None:
    window.activate()
    app.display.xdotool("type", "--delay", "30", text)
    wait_until(lambda: page.eval("return document.getElementById('essay').value;").endswith(text), 10,
               "the text to be typed")


@pytest.mark.parametrize("locale, underlined", [
    # A locale with a dictionary: misspelt words are marked.
    ({"LANGUAGE": "en_US", "LANG": "en_US.UTF-8"}, True),
    # Only the bare language named: the dictionary of its territory serves.
    ({"LANGUAGE": "en", "LANG": "en.UTF-8"}, True),
    # No dictionary for the learner's language: nothing is marked as wrong in another one.
    ({"LANGUAGE": "nl_NL", "LANG": "nl_NL.UTF-8"}, False),
])
def test_misspelt_words_in_a_text_field_are_underlined_in_the_learners_language(launch_velmora, locale,
                                                                                 underlined):
    app = launch_velmora(extra_env=locale)
    main, page = app.started()
    page.eval(FIELD)

    # Words spelt right get no mark.
    type_into_field(app, main, page, "the quick brown fox ")
    settle()
    assert red_pixels_in_field(app, main) == 0

    type_into_field(app, main, page, "recieve the langauge ")
    if underlined:
        wait_until(lambda: red_pixels_in_field(app, main) > 20, 15, "the misspelt words to be underlined")
    else:
        settle()
        assert red_pixels_in_field(app, main) == 0
