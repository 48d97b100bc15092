// @vitest-environment jsdom
import { expect, test } from "vitest";
import { highlight } from "./highlight";

function parsed(html: string): HTMLElement {
  const holder = document.createElement("div");
  holder.innerHTML = html;
  return holder;
}

test.each([
  ["javascript", 'const page = "<script>alert(1)</script>";'],
  ["xml", '<svg onload="alert(1)"><img src="https://tracker.example/p.gif"></svg>'],
  ["dockerfile", "FROM debian:12\nRUN apt-get update\n"],
  ["protobuf", 'syntax = "proto3";\nmessage A { string b = 1; }'],
  ["no-such-language", "#!/bin/sh\necho <b>&amp;</b>\n"],
  // Input the language does not allow is still shown.
  ["json", "{ not json at all <img src=x> }"],
])("%s: the text comes back unchanged, in spans only", (language, text) => {
  const holder = parsed(highlight(text, language));
  expect(holder.textContent).toBe(text);
  for (const element of holder.querySelectorAll("*")) {
    expect(element.tagName).toBe("SPAN");
    expect([...element.attributes].map((attribute) => attribute.name)).toEqual(["class"]);
  }
});

test.each([
  ["dockerfile", "FROM debian:12\nRUN make\n", "FROM"],
  ["elixir", "defmodule A do\nend\n", "defmodule"],
  ["powershell", "function Get-Thing { param($a) }", "function"],
])("%s keywords are marked", (language, text, keyword) => {
  const holder = parsed(highlight(text, language));
  expect([...holder.querySelectorAll(".hljs-keyword")].map((element) => element.textContent)).toContain(keyword);
});
