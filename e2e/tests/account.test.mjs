// The account card and the password-reset dialog against the real core and the fake account service: sign-in
// failures and successes, the waiting view during the session check, the form checks (which send nothing),
// registration and its switch to the sign-in form, the three reset steps, and sign-out.
// Each test has its own core, browser and service (setUp) and ends by checking that the page wrote no error to
// the console.
// time limit: 300 s
import assert from "node:assert/strict";
import { test } from "node:test";

import { fakeApi, freePort, startFor } from "../harness.mjs";

// The current test's session and service.
let s;
let api;

const VERIFIED = { email: "verified@example.com", password: "correct-horse", email_verified: true };
const UNVERIFIED = { email: "unverified@example.com", password: "battery-staple", email_verified: false };

// Starts the fake service (on `port`, default a free one) with VERIFIED and UNVERIFIED; answers their ids.
async function serviceFor(t, port) {
  const service = await fakeApi({ port });
  t.after(() => service.stop());
  api = service;
  const ids = {};
  for (const user of [VERIFIED, UNVERIFIED]) ids[user.email] = (await api.control("POST", "/users", user)).id;
  return ids;
}

// A core and browser for the test `t`, against the service at `apiBase`.
async function coreFor(t, apiBase) {
  s = await startFor(t, { apiBase });
}

// The service with both users and a core using it; answers the users' ids.
async function setUp(t) {
  const ids = await serviceFor(t);
  await coreFor(t, api.base);
  return ids;
}

const card = () => s.page.locator('[data-card="account"]');
const dialog = () => s.page.locator('[data-dialog="password-reset"]');
// The mode buttons come before the form's submit button of the same name.
const tab = (name) => card().getByRole("button", { name, exact: true }).first();
const field = (label, within = card()) => within.getByLabel(label, { exact: true });
const submit = (within = card()) => within.locator("form button[type=submit]");
const banner = (kind, within = card()) => within.locator(`[data-banner="${kind}"]`);
const form = (mode) => card().locator(`form[data-form="${mode}"]`);
const title = () => dialog().locator("h2");
const authCalls = () => s.ipc.names().filter((n) => n.startsWith("auth_"));

// Waits until the box of that kind shows exactly `text` and is the only box of its kind.
async function shows(kind, text, within = card()) {
  await within.locator(`[data-banner="${kind}"]`, { hasText: text }).waitFor();
  assert.deepEqual(await banner(kind, within).allTextContents(), [text]);
}

async function openSettings() {
  await s.openApp("/settings");
  await card().getByText("Account", { exact: true }).waitFor();
}

async function signIn({ email, password }) {
  await field("Email").fill(email);
  await field("Password").fill(password);
  s.ipc.clear();
  await submit().click();
}

async function signedInAs(email, verification) {
  await card().getByText("Manage your account").waitFor();
  assert.equal(await card().locator("p.font-medium").textContent(), email);
  assert.equal(await card().getByText(/^(Not verified|Verified)$/).textContent(), verification);
}

async function signOut() {
  // The sign-in's sync step and backup check end first: signed out under them, they would fail.
  await (await s.ipc.waitFor("check_backup_status", undefined, 20_000)).answered;
  s.ipc.clear();
  await card().getByRole("button", { name: "Sign Out" }).click();
  await field("Email").waitFor();
  await s.ipc.waitFor("auth_logout");
  assert.equal((await s.invoke("auth_check_session")).value, null);
}

test("an unreachable service: the core's text, the fields kept; once it is up the same form signs in", async (t) => {
  // The core starts against an address where nothing listens yet; the service comes up there later.
  const port = await freePort();
  await coreFor(t, `http://127.0.0.1:${port}`);
  await openSettings();
  await signIn(VERIFIED);
  await card().locator('[data-banner="error"]').waitFor();
  assert.match(await banner("error").textContent(), /^Unable to connect to server: .+/);
  assert.equal(await field("Email").inputValue(), VERIFIED.email);
  assert.equal(await field("Password").inputValue(), VERIFIED.password);

  await serviceFor(t, port);
  await submit().click();
  await signedInAs(VERIFIED.email, "Verified");
  await signOut();
  assert.deepEqual(s.console.errors(), []);
});

test("a wrong password shows the service's text and keeps what was typed", async (t) => {
  await setUp(t);
  await openSettings();
  s.ipc.clear();
  await signIn({ email: VERIFIED.email, password: "wrong-password" });
  await shows("error", "Invalid email or password");
  assert.deepEqual((await s.ipc.waitFor("auth_login")).args, { email: VERIFIED.email, password: "wrong-password" });
  assert.equal(await field("Email").inputValue(), VERIFIED.email);
  assert.equal(await field("Password").inputValue(), "wrong-password");
  // A mode change empties the fields and removes the provider's error.
  await tab("Create Account").click();
  await field("Confirm Password").waitFor();
  assert.equal(await banner("error").count(), 0);
  assert.equal(await field("Email").inputValue(), "");
  await tab("Sign In").click();
  assert.deepEqual(s.console.errors(), []);
});

test("signed in: the account with its verification state; during the session check only the spinner", async (t) => {
  const ids = await setUp(t);
  for (const [user, verification] of [[VERIFIED, "Verified"], [UNVERIFIED, "Not verified"]]) {
    await openSettings();
    await signIn(user);
    await signedInAs(user.email, verification);

    // A reload checks the session again; the service holds its answer, and the card waits without forms.
    await api.control("POST", "/script", {
      method: "GET", path: "/api/auth/me", status: 200, delay_ms: 3000,
      body: JSON.stringify({ user: { id: ids[user.email], email: user.email, email_verified: user.email_verified } }),
    });
    s.ipc.clear();
    await s.page.reload();
    const check = await s.ipc.waitFor("auth_check_session");
    await card().getByLabel("Loading").waitFor();
    assert.equal(check.answeredSeq, null);
    assert.equal(await card().locator("form, input").count(), 0);
    assert.equal(await card().getByText("Sign in to sync your data across devices").count(), 1);
    await signedInAs(user.email, verification);
    await signOut();
  }
  assert.deepEqual(s.console.errors(), []);
});

// email, password, confirmation -> the card's text; none of them reaches the core.
const REGISTER_CHECKS = [
  ["", "long-enough", "long-enough", "Please enter your email and password"],
  ["new@example.com", "", "", "Please enter your email and password"],
  ["new@example.com", "", "short", "Please enter your email and password"],
  ["new@example.com", "seven77", "seven77", "Password must be at least 8 characters"],
  ["new@example.com", "seven77", "differs", "Password must be at least 8 characters"],
  ["new@example.com", "eight888", "eight889", "Passwords do not match"],
];

test("the create-account checks show their texts in order and send nothing", async (t) => {
  await setUp(t);
  await openSettings();
  s.ipc.clear();
  for (const [email, password, confirmation, text] of REGISTER_CHECKS) {
    await tab("Sign In").click();
    await tab("Create Account").click();
    await field("Email").fill(email);
    await field("Password").fill(password);
    await field("Confirm Password").fill(confirmation);
    await submit().click();
    await shows("error", text);
  }
  // The sign-in form checks only for empty fields.
  await tab("Sign In").click();
  await field("Email").fill(VERIFIED.email);
  await submit().click();
  await shows("error", "Please enter your email and password");
  // A malformed address is refused by the browser's form check before the card's.
  await tab("Create Account").click();
  await field("Email").fill("not-an-address");
  await field("Password").fill("long-enough");
  await field("Confirm Password").fill("long-enough");
  await submit().click();
  assert.equal(await field("Email").evaluate((e) => e.validity.typeMismatch), true);
  assert.equal(await banner("error").count(), 0);
  assert.deepEqual(authCalls(), []);

  // A refusal of the service shows its text; the next submit's own check replaces it.
  await field("Email").fill(VERIFIED.email);
  await submit().click();
  await shows("error", "An account with this email already exists");
  await field("Confirm Password").fill("long-enougg");
  await submit().click();
  await shows("error", "Passwords do not match");
  assert.deepEqual(authCalls(), ["auth_register"]);
  assert.deepEqual(s.console.errors(), []);
});

test("registration: the service's confirmation, empty fields, then the sign-in form with the message kept", async (t) => {
  await setUp(t);
  await openSettings();
  await tab("Create Account").click();
  await field("Email").fill("newcomer@example.com");
  await field("Password").fill("fresh-password");
  await field("Confirm Password").fill("fresh-password");
  await submit().click();
  const confirmation = "Registration successful. Please check your email to verify your account.";
  // The state at the moment the message appears, read in one go inside the page.
  const first = await s.page.waitForFunction(() => {
    const card = document.querySelector('[data-card="account"]');
    const box = card.querySelector('[data-banner="success"]');
    if (!box) return null;
    return {
      message: box.textContent,
      mode: card.querySelector("form").dataset.form,
      fields: [...card.querySelectorAll("input")].map((i) => i.value),
      errors: card.querySelectorAll('[data-banner="error"]').length,
    };
  });
  assert.deepEqual(await first.jsonValue(), { message: confirmation, mode: "register", fields: ["", "", ""], errors: 0 });
  await form("login").waitFor({ timeout: 5000 });
  await shows("success", confirmation);
  assert.equal(await field("Email").inputValue(), "");
  assert.equal(await field("Confirm Password").count(), 0);
  assert.deepEqual(s.console.errors(), []);
});

test("password reset: the e-mail step, the code step with its checks, Back, a wrong and a right code", async (t) => {
  await setUp(t);
  await openSettings();
  await card().getByRole("button", { name: "Forgot password?" }).click();
  await dialog().waitFor();
  assert.equal(await title().textContent(), "Reset Password");
  assert.equal(await field("Email", dialog()).evaluate((e) => e === document.activeElement), true);
  s.ipc.clear();
  await submit(dialog()).click();
  await shows("error", "Please enter your email address", dialog());
  assert.deepEqual(authCalls(), []);

  const sent = "If an account with that email exists, a password reset link has been sent.";
  await field("Email", dialog()).fill(VERIFIED.email);
  await submit(dialog()).click();
  await s.page.getByRole("heading", { name: "Enter Reset Code" }).waitFor();
  await shows("success", sent, dialog());
  assert.equal(await field("Reset Code", dialog()).evaluate((e) => e === document.activeElement), true);

  // Reset code, new password, confirmation -> the dialog's text; nothing is sent.
  s.ipc.clear();
  for (const [code, password, confirmation, text] of [
    ["", "", "", "Please enter the reset token from your email"],
    ["some-code", "", "", "Please enter a new password"],
    ["some-code", "seven77", "seven77", "Password must be at least 8 characters"],
    ["some-code", "eight888", "eight889", "Passwords do not match"],
  ]) {
    await field("Reset Code", dialog()).fill(code);
    await field("New Password", dialog()).fill(password);
    await field("Confirm New Password", dialog()).fill(confirmation);
    await submit(dialog()).click();
    await shows("error", text, dialog());
  }
  assert.deepEqual(authCalls(), []);

  // Back keeps the address, the code step's fields and the messages.
  await dialog().getByRole("button", { name: "Back", exact: true }).first().click();
  assert.equal(await title().textContent(), "Reset Password");
  assert.equal(await field("Email", dialog()).inputValue(), VERIFIED.email);
  await shows("error", "Passwords do not match", dialog());
  await submit(dialog()).click();
  await s.page.getByRole("heading", { name: "Enter Reset Code" }).waitFor();
  assert.equal(await field("Reset Code", dialog()).inputValue(), "some-code");

  // A refused code: the service's text in the dialog and, behind it, in the card.
  const newPassword = "brand-new-password";
  await field("New Password", dialog()).fill(newPassword);
  await field("Confirm New Password", dialog()).fill(newPassword);
  await submit(dialog()).click();
  await shows("error", "Invalid or expired reset token", dialog());
  await shows("error", "Invalid or expired reset token");
  assert.equal(await title().textContent(), "Enter Reset Code");

  const { token } = await api.control("POST", "/reset-token", { email: VERIFIED.email });
  await field("Reset Code", dialog()).fill(token);
  await submit(dialog()).click();
  await s.page.getByRole("heading", { name: "Password Reset", exact: true }).waitFor();
  await dialog().getByText("Password Reset Successfully").waitFor();
  await dialog().getByText("Password has been reset successfully").waitFor();
  assert.deepEqual((await s.ipc.waitFor("auth_reset_password", (a) => a.token === token)).args, { token, password: newPassword });
  await dialog().getByRole("button", { name: "Done" }).click();
  await dialog().waitFor({ state: "detached" });

  // Reopened, it starts afresh; the new password signs in.
  await card().getByRole("button", { name: "Forgot password?" }).click();
  assert.equal(await title().textContent(), "Reset Password");
  assert.equal(await field("Email", dialog()).inputValue(), "");
  assert.equal(await banner("success", dialog()).count(), 0);
  await dialog().getByRole("button", { name: "Close" }).click();
  await signIn({ ...VERIFIED, password: newPassword });
  await signedInAs(VERIFIED.email, "Verified");
  await signOut();
  assert.deepEqual(s.console.errors(), []);
});

test("closing the reset dialog does not cancel its request: reopened, it shows the code step", async (t) => {
  await setUp(t);
  await openSettings();
  const held = "A reset code is on its way.";
  await api.control("POST", "/script", {
    method: "POST", path: "/api/auth/forgot-password", status: 200, delay_ms: 3000,
    body: JSON.stringify({ message: held }),
  });
  await card().getByRole("button", { name: "Forgot password?" }).click();
  await field("Email", dialog()).fill(UNVERIFIED.email);
  s.ipc.clear();
  await submit(dialog()).click();
  const call = await s.ipc.waitFor("auth_forgot_password");
  assert.equal(await submit(dialog()).isDisabled(), true);
  // The backdrop closes it while the request runs.
  await s.page.mouse.click(5, 5);
  await dialog().waitFor({ state: "detached" });
  assert.equal(call.answeredSeq, null);
  await call.answered;
  assert.equal(call.ok, true);
  await card().getByRole("button", { name: "Forgot password?" }).click();
  await s.page.getByRole("heading", { name: "Enter Reset Code" }).waitFor();
  await shows("success", held, dialog());
  assert.equal(await field("Reset Code", dialog()).inputValue(), "");
  await dialog().getByRole("button", { name: "Close" }).click();
  await dialog().waitFor({ state: "detached" });
  assert.deepEqual(s.console.errors(), []);
});
