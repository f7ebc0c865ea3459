import { createContext, useCallback, useEffect, useMemo, useState, type ReactNode } from "react";

import { api } from "../api/api";
import { errorText } from "../api/errors";
import type { AuthUser } from "../api/types";

export interface AuthContextValue {
  user: AuthUser | null;
  /** The signed-in session lasts only while the application runs: no keyring is available on this machine. */
  sessionOnly: boolean;
  isAuthenticated: boolean;
  isLoading: boolean;
  error: string | null;
  login: (email: string, password: string) => Promise<void>;
  register: (email: string, password: string) => Promise<string>;
  logout: () => Promise<void>;
  checkSession: () => Promise<void>;
  /** The core ended the session by itself (a settings reset removes it): show the signed-out state. */
  sessionEnded: () => void;
  clearError: () => void;
  forgotPassword: (email: string) => Promise<string>;
  resetPassword: (token: string, password: string) => Promise<string>;
}

export const AuthContext = createContext<AuthContextValue | null>(null);


/**
 * The account session: who is signed in (as the core reports it), whether a session check or sign-in is
 * under way, and the text of the last failed account operation. It holds no token or password.
 */
export function AuthProvider({ children }: { children?: ReactNode }) {
  const [user, setUser] = useState<AuthUser | null>(null);
  const [isLoading, setIsLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [sessionOnly, setSessionOnly] = useState(false);

  // Where the core keeps a session it just confirmed: in the keyring, or in memory for this run only.
  const learnStorage = useCallback(async () => {
    try {
      setSessionOnly((await api.authSessionStorage()) === "memory");
    } catch (e) {
      console.error("Failed to read where the session is kept:", e);
    }
  }, []);

  useEffect(() => {
    let live = true;
    api.authCheckSession().then(
      (current) => {
        if (!live) return;
        setUser(current);
        if (current) void learnStorage();
      },
      (e) => console.error("Failed to check session:", e),
    ).finally(() => live && setIsLoading(false));
    return () => {
      live = false;
    };
  }, []);

  const login = useCallback(async (email: string, password: string) => {
    setError(null);
    setIsLoading(true);
    try {
      const result = await api.authLogin(email, password);
      await learnStorage();
      setUser(result.user);
    } catch (e) {
      setError(errorText(e, String(e)));
      throw e;
    } finally {
      setIsLoading(false);
    }
  }, [learnStorage]);

  const register = useCallback(async (email: string, password: string) => {
    setError(null);
    setIsLoading(true);
    try {
      return await api.authRegister(email, password);
    } catch (e) {
      setError(errorText(e, String(e)));
      throw e;
    } finally {
      setIsLoading(false);
    }
  }, []);

  const logout = useCallback(async () => {
    setError(null);
    try {
      await api.authLogout();
    } catch (e) {
      console.error("Logout error:", e);
    }
    setUser(null);
  }, []);

  const checkSession = useCallback(async () => {
    setIsLoading(true);
    try {
      const current = await api.authCheckSession();
      if (current) await learnStorage();
      setUser(current);
    } catch (e) {
      console.error("Session check error:", e);
      setUser(null);
    } finally {
      setIsLoading(false);
    }
  }, [learnStorage]);

  const clearError = useCallback(() => setError(null), []);
  const sessionEnded = useCallback(() => {
    setError(null);
    setUser(null);
  }, []);

  const forgotPassword = useCallback(async (email: string) => {
    setError(null);
    try {
      return await api.authForgotPassword(email);
    } catch (e) {
      setError(errorText(e, String(e)));
      throw e;
    }
  }, []);

  const resetPassword = useCallback(async (token: string, password: string) => {
    setError(null);
    try {
      return await api.authResetPassword(token, password);
    } catch (e) {
      setError(errorText(e, String(e)));
      throw e;
    }
  }, []);

  const value = useMemo<AuthContextValue>(
    () => ({
      user,
      sessionOnly,
      isAuthenticated: user !== null,
      isLoading,
      error,
      login,
      register,
      logout,
      checkSession,
      sessionEnded,
      clearError,
      forgotPassword,
      resetPassword,
    }),
    [user, sessionOnly, isLoading, error, login, register, logout, checkSession, sessionEnded, clearError, forgotPassword,
      resetPassword],
  );

  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}
