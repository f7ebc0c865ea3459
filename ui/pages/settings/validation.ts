// The account forms' own checks, in the order they are made; null when the fields may be sent.

export function signInProblem(email: string, password: string): string | null {
  if (!email || !password) return "Please enter your email and password";
  return null;
}

export function registerProblem(email: string, password: string, confirmation: string): string | null {
  if (!email || !password) return "Please enter your email and password";
  if (password.length < 8) return "Password must be at least 8 characters";
  if (password !== confirmation) return "Passwords do not match";
  return null;
}

export function resetEmailProblem(email: string): string | null {
  return email ? null : "Please enter your email address";
}

export function resetProblem(token: string, password: string, confirmation: string): string | null {
  if (!token) return "Please enter the reset token from your email";
  if (!password) return "Please enter a new password";
  if (password.length < 8) return "Password must be at least 8 characters";
  if (password !== confirmation) return "Passwords do not match";
  return null;
}
