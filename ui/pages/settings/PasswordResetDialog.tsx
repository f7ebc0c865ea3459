import { useState, type FormEvent } from "react";
import { ArrowLeft, CheckCircle2, KeyRound, Loader2, Lock, Mail, X } from "lucide-react";

import { errorText } from "../../api/errors";
import { Button, Dialog, DialogContent, Label } from "../../components";
import { useAuth } from "../../providers/useAuth";
import { Banner } from "./Banner";
import { IconInput, ShowPasswordToggle } from "./IconInput";
import { resetEmailProblem, resetProblem } from "./validation";

type Step = "email" | "token" | "success";

const TITLES: Record<Step, string> = {
  email: "Reset Password",
  token: "Enter Reset Code",
  success: "Password Reset",
};


export interface PasswordResetDialogProps {
  isOpen: boolean;
  onClose: () => void;
}

/** Asks for a reset code by e-mail, then sets a new password with it. */
export function PasswordResetDialog({ isOpen, onClose }: PasswordResetDialogProps) {
  const { forgotPassword, resetPassword } = useAuth();
  const [step, setStep] = useState<Step>("email");
  const [email, setEmail] = useState("");
  const [token, setToken] = useState("");
  const [password, setPassword] = useState("");
  const [confirmation, setConfirmation] = useState("");
  const [showPassword, setShowPassword] = useState(false);
  const [submitting, setSubmitting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [success, setSuccess] = useState<string | null>(null);

  // Closing does not cancel a request under way: its outcome still lands here.
  const close = () => {
    setStep("email");
    setEmail("");
    setToken("");
    setPassword("");
    setConfirmation("");
    setError(null);
    setSuccess(null);
    setSubmitting(false);
    onClose();
  };

  const sendCode = async (e: FormEvent) => {
    e.preventDefault();
    setError(null);
    setSuccess(null);
    const problem = resetEmailProblem(email);
    if (problem) return setError(problem);
    setSubmitting(true);
    try {
      setSuccess(await forgotPassword(email));
      setStep("token");
    } catch (err) {
      setError(errorText(err, String(err)));
    } finally {
      setSubmitting(false);
    }
  };

  const setNewPassword = async (e: FormEvent) => {
    e.preventDefault();
    setError(null);
    setSuccess(null);
    const problem = resetProblem(token, password, confirmation);
    if (problem) return setError(problem);
    setSubmitting(true);
    try {
      setSuccess(await resetPassword(token, password));
      setStep("success");
    } catch (err) {
      setError(errorText(err, String(err)));
    } finally {
      setSubmitting(false);
    }
  };

  const toggle = <ShowPasswordToggle shown={showPassword} onToggle={() => setShowPassword((s) => !s)} />;

  return (
    <Dialog open={isOpen} onOpenChange={(open) => !open && close()}>
      <DialogContent className="max-w-md bg-card" aria-labelledby="reset-title" data-dialog="password-reset">
        <div className="mb-4 flex items-center justify-between gap-2">
          <div className="flex items-center gap-2">
            {step === "token" && (
              <button type="button" aria-label="Back" className="rounded p-1 hover:bg-accent" onClick={() => setStep("email")}>
                <ArrowLeft className="size-4" />
              </button>
            )}
            <h2 id="reset-title" className="text-lg font-semibold">{TITLES[step]}</h2>
          </div>
          <button type="button" aria-label="Close" className="rounded p-1 hover:bg-accent" onClick={close}>
            <X className="size-4" />
          </button>
        </div>
        <div className="flex flex-col gap-4">
          {error && <Banner kind="error">{error}</Banner>}
          {success && step !== "success" && <Banner kind="success">{success}</Banner>}

          {step === "email" && (
            <form className="flex flex-col gap-4" onSubmit={sendCode}>
              <p className="text-sm text-muted-foreground">Enter your email address and we'll send you a reset code.</p>
              <div className="flex flex-col gap-2">
                <Label htmlFor="reset-email">Email</Label>
                <IconInput
                  id="reset-email"
                  icon={Mail}
                  type="email"
                  placeholder="you@example.com"
                  autoFocus
                  value={email}
                  onChange={(e) => setEmail(e.target.value)}
                  disabled={submitting}
                />
              </div>
              <div className="flex gap-2">
                <Button type="button" variant="outline" onClick={close} disabled={submitting}>Cancel</Button>
                <Button type="submit" className="flex-1" disabled={submitting}>
                  {submitting ? <Loader2 className="animate-spin" /> : <Mail />}
                  Send Reset Email
                </Button>
              </div>
            </form>
          )}

          {step === "token" && (
            <form className="flex flex-col gap-4" onSubmit={setNewPassword}>
              <p className="text-sm text-muted-foreground">
                Check your email for a reset code, then enter it below with your new password.
              </p>
              <div className="flex flex-col gap-2">
                <Label htmlFor="reset-token">Reset Code</Label>
                <IconInput
                  id="reset-token"
                  icon={KeyRound}
                  type="text"
                  className="font-mono"
                  placeholder="Paste the code from your email"
                  autoFocus
                  value={token}
                  onChange={(e) => setToken(e.target.value)}
                  disabled={submitting}
                />
              </div>
              <div className="flex flex-col gap-2">
                <Label htmlFor="reset-password">New Password</Label>
                <IconInput
                  id="reset-password"
                  icon={Lock}
                  type={showPassword ? "text" : "password"}
                  placeholder="Enter new password (min 8 characters)"
                  value={password}
                  onChange={(e) => setPassword(e.target.value)}
                  disabled={submitting}
                  trailing={toggle}
                />
              </div>
              <div className="flex flex-col gap-2">
                <Label htmlFor="reset-confirmation">Confirm New Password</Label>
                <IconInput
                  id="reset-confirmation"
                  icon={Lock}
                  type={showPassword ? "text" : "password"}
                  placeholder="Confirm new password"
                  value={confirmation}
                  onChange={(e) => setConfirmation(e.target.value)}
                  disabled={submitting}
                />
              </div>
              <div className="flex gap-2">
                <Button type="button" variant="outline" onClick={() => setStep("email")} disabled={submitting}>Back</Button>
                <Button type="submit" className="flex-1" disabled={submitting}>
                  {submitting ? <Loader2 className="animate-spin" /> : <Lock />}
                  Reset Password
                </Button>
              </div>
            </form>
          )}

          {step === "success" && (
            <div className="flex flex-col items-center gap-3 text-center">
              <div className="flex size-16 items-center justify-center rounded-full bg-green-500/10">
                <CheckCircle2 className="size-8 text-success-text" />
              </div>
              <p className="font-medium">Password Reset Successfully</p>
              <p className="text-sm text-muted-foreground">{success || "You can now sign in with your new password."}</p>
              <Button className="w-full" onClick={close}>Done</Button>
            </div>
          )}
        </div>
      </DialogContent>
    </Dialog>
  );
}
