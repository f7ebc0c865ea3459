import { describe, expect, it } from "vitest";

import { formatFileSize, relativeTime, syncProgressText } from "./formats";
import { registerProblem, resetProblem, signInProblem } from "./validation";

const NOW = Date.parse("2026-03-10T12:00:00Z");
const ago = (ms: number) => new Date(NOW - ms).toISOString();
const S = 1000;
const M = 60 * S;
const H = 60 * M;
const D = 24 * H;

describe("relativeTime", () => {
  it.each([
    [null, "Never"],
    ["", "Never"],
    [ago(59 * S), "Just now"],
    [ago(-5 * M), "Just now"],
    [ago(60 * S), "1 minute ago"],
    [ago(59 * M), "59 minutes ago"],
    [ago(61 * M), "1 hour ago"],
    [ago(23 * H), "23 hours ago"],
    [ago(47 * H), "1 day ago"],
    [ago(6 * D + 23 * H), "6 days ago"],
    [ago(7 * D), "Mar 3, 2026"],
  ])("%j gives %j", (value, text) => {
    expect(relativeTime(value, NOW)).toBe(text);
  });
});

describe("syncProgressText", () => {
  it.each([
    [null, "Syncing..."],
    [{ phase: "pull", done: 0, total: null }, "Syncing: 0 changes received"],
    [{ phase: "pull", done: 300, total: null }, "Syncing: 300 changes received"],
    [{ phase: "push", done: 0, total: 1000000 }, "Syncing 0 of 1000000"],
    [{ phase: "push", done: 4000, total: 1000000 }, "Syncing 4000 of 1000000"],
  ])("%o gives %s", (progress, text) => {
    expect(syncProgressText(progress)).toBe(text);
  });
});

describe("formatFileSize", () => {
  it.each([
    [0, "0 Bytes"],
    [500, "500 Bytes"],
    [1024, "1 KB"],
    [1536, "1.5 KB"],
    [1_048_576, "1 MB"],
    [1_234_567, "1.18 MB"],
    [5 * 1024 ** 3, "5 GB"],
    [2048 * 1024 ** 3, "2048 GB"],
  ])("%d bytes give %j", (size, text) => {
    expect(formatFileSize(size)).toBe(text);
  });
});

describe("form checks, first failing check wins", () => {
  it.each([
    ["", "", null, "Please enter your email and password"],
    ["a@b.c", "", null, "Please enter your email and password"],
    ["a@b.c", "x", null, null],
  ])("sign in %j / %j", (email, password, _c, problem) => {
    expect(signInProblem(email, password)).toBe(problem);
  });

  it.each([
    ["a@b.c", "", "", "Please enter your email and password"],
    ["", "12345678", "12345678", "Please enter your email and password"],
    ["a@b.c", "1234567", "1234567", "Password must be at least 8 characters"],
    ["a@b.c", "1234567", "other", "Password must be at least 8 characters"],
    ["a@b.c", "12345678", "12345679", "Passwords do not match"],
    ["a@b.c", "12345678", "12345678", null],
  ])("create account %j / %j / %j", (email, password, confirmation, problem) => {
    expect(registerProblem(email, password, confirmation)).toBe(problem);
  });

  it.each([
    ["", "", "", "Please enter the reset token from your email"],
    ["tok", "", "", "Please enter a new password"],
    ["tok", "short", "short", "Password must be at least 8 characters"],
    ["tok", "longenough", "different", "Passwords do not match"],
    ["tok", "longenough", "longenough", null],
  ])("reset %j / %j / %j", (token, password, confirmation, problem) => {
    expect(resetProblem(token, password, confirmation)).toBe(problem);
  });
});
