import { useEffect, useRef, useState, type FormEvent } from "react";
import { AlertCircle, CheckCircle2, Info, Loader2, Lock, LogOut, Mail, User } from "lucide-react";

import { Button, Card, CardContent, CardDescription, CardHeader, CardTitle, Label, Separator } from "../../components";
import { useAuth } from "../../providers/useAuth";
import { Banner } from "./Banner";
import { IconInput, ShowPasswordToggle } from "./IconInput";
import { PasswordResetDialog } from "./PasswordResetDialog";
import { registerProblem, signInProblem } from "./validation";

type Mode = "login" | "register";

const SWITCH_TO_SIGN_IN_MS = 2000;

/** Sign in, create an account, ask for a password reset, or sign out. */
export function AccountCard() {
  const { user, sessionOnly, isAuthenticated, isLoading, error, login, register, logout, clearError } = useAuth();
  const [mode, setMode] = useState<Mode>("login");
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [confirmation, setConfirmation] = useState("");
  const [showPassword, setShowPassword] = useState(false);
  const [localError, setLocalError] = useState<string | null>(null);
  const [success, setSuccess] = useState<string | null>(null);
  const [submitting, setSubmitting] = useState(false);
  const [resetOpen, setResetOpen] = useState(false);
  const switchTimer = useRef<ReturnType<typeof setTimeout>>(undefined);

  useEffect(() => () => clearTimeout(switchTimer.current), []);

  const changeMode = (next: Mode) => {
    setMode(next);
    setEmail("");
    setPassword("");
    setConfirmation("");
    setLocalError(null);
    setSuccess(null);
    clearError();
  };

  const signIn = async (e: FormEvent) => {
    e.preventDefault();
    setLocalError(null);
    setSuccess(null);
    clearError();
    const problem = signInProblem(email, password);
    if (problem) return setLocalError(problem);
    setSubmitting(true);
    try {
      await login(email, password);
      setEmail("");
      setPassword("");
    } catch {
      // The provider's error holds the core's text.
    } finally {
      setSubmitting(false);
    }
  };

  const createAccount = async (e: FormEvent) => {
    e.preventDefault();
    setLocalError(null);
    setSuccess(null);
    clearError();
    const problem = registerProblem(email, password, confirmation);
    if (problem) return setLocalError(problem);
    setSubmitting(true);
    try {
      setSuccess(await register(email, password));
      setEmail("");
      setPassword("");
      setConfirmation("");
      clearTimeout(switchTimer.current);
      switchTimer.current = setTimeout(() => setMode("login"), SWITCH_TO_SIGN_IN_MS);
    } catch {
      // The provider's error holds the core's text.
    } finally {
      setSubmitting(false);
    }
  };

  const signOut = async () => {
    setSubmitting(true);
    await logout();
    setSubmitting(false);
  };

  const signedIn = isAuthenticated && user;
  const waiting = !signedIn && isLoading && !submitting;
  const shownError = localError ?? error;

  return (
    <Card data-card="account">
      <CardHeader>
        <CardTitle>Account</CardTitle>
        <CardDescription>{signedIn ? "Manage your account" : "Sign in to sync your data across devices"}</CardDescription>
      </CardHeader>
      <CardContent>
        {signedIn ? (
          <div className="flex flex-col gap-4">
            <div className="flex items-center gap-3">
              <div className="flex size-10 items-center justify-center rounded-full bg-primary/10 text-primary">
                <User className="size-5" />
              </div>
              <div className="min-w-0">
                <p className="truncate font-medium" title={user.email}>
                  {user.email}
                </p>
                {user.email_verified ? (
                  <p className="flex items-center gap-1 text-sm text-success-text">
                    <CheckCircle2 className="size-4" />
                    Verified
                  </p>
                ) : (
                  <p className="flex items-center gap-1 text-sm text-warning-text">
                    <AlertCircle className="size-4" />
                    Not verified
                  </p>
                )}
              </div>
            </div>
            {sessionOnly && (
              <p className="flex items-center gap-2 text-sm text-muted-foreground" data-testid="session-only">
                <Info className="size-4 shrink-0" />
                Signed in for this session only: no keyring is available on this machine
              </p>
            )}
            <Separator />
            <div>
              <Button variant="outline" onClick={signOut} disabled={submitting}>
                {submitting ? <Loader2 className="animate-spin" /> : <LogOut />}
                Sign Out
              </Button>
            </div>
          </div>
        ) : waiting ? (
          <div className="flex justify-center py-6">
            <Loader2 aria-label="Loading" className="size-8 animate-spin text-muted-foreground" />
          </div>
        ) : (
          <div className="flex flex-col gap-4">
            <div className="flex gap-2">
              <Button size="sm" variant={mode === "login" ? "default" : "outline"} onClick={() => changeMode("login")}>
                Sign In
              </Button>
              <Button size="sm" variant={mode === "register" ? "default" : "outline"} onClick={() => changeMode("register")}>
                Create Account
              </Button>
            </div>
            {shownError && <Banner kind="error">{shownError}</Banner>}
            {success && <Banner kind="success">{success}</Banner>}
            <form
              className="flex flex-col gap-4"
              onSubmit={mode === "login" ? signIn : createAccount}
              data-form={mode}
            >
              <div className="flex flex-col gap-2">
                <Label htmlFor="account-email">Email</Label>
                <IconInput
                  id="account-email"
                  icon={Mail}
                  type="email"
                  placeholder="you@example.com"
                  value={email}
                  onChange={(e) => setEmail(e.target.value)}
                  disabled={submitting}
                />
              </div>
              <div className="flex flex-col gap-2">
                <Label htmlFor="account-password">Password</Label>
                <IconInput
                  id="account-password"
                  icon={Lock}
                  type={showPassword ? "text" : "password"}
                  placeholder={mode === "login" ? "Enter your password" : "Create a password (min 8 characters)"}
                  value={password}
                  onChange={(e) => setPassword(e.target.value)}
                  disabled={submitting}
                  trailing={<ShowPasswordToggle shown={showPassword} onToggle={() => setShowPassword((s) => !s)} />}
                />
              </div>
              {mode === "register" && (
                <div className="flex flex-col gap-2">
                  <Label htmlFor="account-confirmation">Confirm Password</Label>
                  <IconInput
                    id="account-confirmation"
                    icon={Lock}
                    type={showPassword ? "text" : "password"}
                    placeholder="Confirm your password"
                    value={confirmation}
                    onChange={(e) => setConfirmation(e.target.value)}
                    disabled={submitting}
                  />
                </div>
              )}
              {mode === "login" ? (
                <div className="flex items-center justify-between">
                  <Button type="submit" disabled={submitting}>
                    {submitting && <Loader2 className="animate-spin" />}
                    Sign In
                  </Button>
                  <button type="button" className="text-sm text-primary hover:underline" onClick={() => setResetOpen(true)}>
                    Forgot password?
                  </button>
                </div>
              ) : (
                <div>
                  <Button type="submit" disabled={submitting}>
                    {submitting && <Loader2 className="animate-spin" />}
                    Create Account
                  </Button>
                </div>
              )}
            </form>
            <PasswordResetDialog isOpen={resetOpen} onClose={() => setResetOpen(false)} />
          </div>
        )}
      </CardContent>
    </Card>
  );
}
